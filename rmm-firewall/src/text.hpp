// The text helpers the firewall code reads program output with: lines (a "\r" before "\n"
// dropped, no empty last line), Unicode trimming, words, strict unsigned decimals (one
// leading "+" allowed), lossy UTF-8.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <rmm_base/text.hpp>

namespace rmm_firewall::text {

inline std::vector<std::string_view> lines(std::string_view t) {
    return rmm_base::text::split_lines(t);
}
inline std::string_view trim(std::string_view t) {
    return rmm_base::text::trim(t);
}
inline std::vector<std::string_view> words(std::string_view t) {
    return rmm_base::text::split_ws(t);
}
inline std::optional<std::uint32_t> parse_u32(std::string_view t) {
    return rmm_base::text::parse_int<std::uint32_t>(t, {.allow_plus = true});
}
inline std::optional<std::uint64_t> parse_u64(std::string_view t) {
    return rmm_base::text::parse_int<std::uint64_t>(t, {.allow_plus = true});
}
inline std::string utf8_lossy(std::string_view b) {
    return rmm_base::text::to_utf8_lossy(b);
}

}  // namespace rmm_firewall::text
