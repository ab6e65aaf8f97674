// Small text helpers shared by the operations.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <rmm_base/text.hpp>

namespace rmm_services_linux::detail {

inline bool is_ascii_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Lines split at "\n", a "\r" before it removed; the last line need not end in "\n".
inline std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    while (start < text.size()) {
        auto end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        auto line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        out.push_back(line);
        start = end + 1;
    }
    return out;
}

// Unicode white space removed at both ends.
inline std::string trimmed(std::string_view s) {
    return std::string(rmm_base::text::trim(s));
}

}  // namespace rmm_services_linux::detail
