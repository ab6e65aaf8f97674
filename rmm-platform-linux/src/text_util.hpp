// Small text helpers shared by the collectors' parsers: line splitting, Unicode-aware
// trimming and tokenising, strict decimal readers and lossy UTF-8 decoding.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rmm_platform_linux::detail {

// Lines split at line feeds; a carriage return right before a line feed is dropped with it.
// A final line feed does not start an empty line (an empty text has no lines).
std::vector<std::string_view> split_lines(std::string_view text);

// True for a Unicode White_Space code point.
bool is_unicode_space(char32_t cp) noexcept;

// Removes Unicode white space from both ends (the text is taken as UTF-8; invalid bytes
// are never white space).
std::string_view trim(std::string_view text);
std::string_view trim_end(std::string_view text);

// Pieces between runs of Unicode white space.
std::vector<std::string_view> split_ws(std::string_view text);

// Pieces between every occurrence of `sep` (empty pieces kept).
std::vector<std::string_view> split_char(std::string_view text, char sep);

// Unsigned decimal: optional leading "+", then digits only; no overflow.
std::optional<std::uint64_t> parse_u64(std::string_view text);
std::optional<std::uint32_t> parse_u32(std::string_view text);
std::optional<std::uint16_t> parse_u16(std::string_view text);
// Signed decimal: optional leading "+" or "-", then digits only; no overflow.
std::optional<std::int64_t> parse_i64(std::string_view text);
std::optional<std::int32_t> parse_i32(std::string_view text);
// A floating-point number in the platform's standard forms (decimal with optional sign,
// fraction and exponent; "inf", "infinity", "nan" in any case); the whole text must read.
std::optional<double> parse_f64(std::string_view text);
std::optional<float> parse_f32(std::string_view text);

// ASCII lower / upper case.
std::string to_lower(std::string_view text);
std::string to_upper(std::string_view text);

bool starts_with(std::string_view text, std::string_view prefix) noexcept;
bool ends_with(std::string_view text, std::string_view suffix) noexcept;
bool contains(std::string_view text, std::string_view needle) noexcept;

// Whether the bytes are well-formed UTF-8.
bool is_valid_utf8(std::string_view bytes) noexcept;
// Decodes bytes as UTF-8, replacing each maximal invalid subsequence by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// Saturating unsigned multiplication.
std::uint64_t mul_sat(std::uint64_t a, std::uint64_t b) noexcept;

// The first `n` Unicode scalar values of a valid UTF-8 text.
std::string_view take_chars(std::string_view text, std::size_t n);

// Double-precision ratio ×100, narrowed to single precision.
float percent_f32(double part, double whole) noexcept;

}  // namespace rmm_platform_linux::detail
