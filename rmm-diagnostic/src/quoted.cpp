// Quoted texts and line ends as the free text and the own files' lines read them (quoted.hpp).
#include "quoted.hpp"

#include <algorithm>

#include <rmm_base/text.hpp>

namespace rmm_diagnostic::redaction {

namespace {

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::optional<unsigned long> hex_at(std::string_view s, std::size_t at, std::size_t n) {
    if (at + n > s.size()) return std::nullopt;
    unsigned long v = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const int d = hex_digit(s[at + i]);
        if (d < 0) return std::nullopt;
        v = v * 16 + static_cast<unsigned long>(d);
    }
    return v;
}

std::optional<char> control_escape(char letter) {
    switch (letter) {
        case 'n':
            return '\n';
        case 't':
            return '\t';
        case 'r':
            return '\r';
        case 'b':
            return '\b';
        case 'f':
            return '\f';
        default:
            return std::nullopt;
    }
}

std::string decode_quoted(std::string_view raw, char quote) {
    std::string out;
    for (std::size_t i = 0; i < raw.size(); ++i) {
        const char c = raw[i];
        if (quote == '\'' && c == '\'' && i + 1 < raw.size() && raw[i + 1] == '\'') {
            out += '\'';
            ++i;
            continue;
        }
        if (quote != '"' || c != '\\' || i + 1 >= raw.size()) {
            out += c;
            continue;
        }
        const char e = raw[++i];
        const std::size_t width = e == 'u' ? 4 : e == 'U' ? 8 : e == 'x' ? 2 : 0;
        if (width > 0) {
            if (auto cp = hex_at(raw, i + 1, width)) {
                // A surrogate pair written as two escapes.
                if (width == 4 && *cp >= 0xD800 && *cp < 0xDC00 && i + 6 < raw.size() &&
                    raw[i + 5] == '\\' && raw[i + 6] == 'u') {
                    if (auto low = hex_at(raw, i + 7, 4); low && *low >= 0xDC00 && *low < 0xE000) {
                        rmm_base::text::append_utf8(
                            out, static_cast<char32_t>(0x10000 + ((*cp - 0xD800) << 10) +
                                                       (*low - 0xDC00)));
                        i += 10;
                        continue;
                    }
                }
                rmm_base::text::append_utf8(out, static_cast<char32_t>(*cp));
                i += width;
                continue;
            }
        }
        if (const auto control = control_escape(e)) {
            out += *control;
        } else if (e == '0') {
            out += '\0';
        } else if (e == '_') {
            out += "\xC2\xA0";
        } else {
            out += e;  // \" \\ \/ and the rest: the character itself
        }
    }
    return out;
}

std::optional<std::size_t> closing_quote_of(std::string_view s, std::size_t from, char q,
                                            std::size_t stop, bool one_line) {
    for (std::size_t i = from; i < stop && !(one_line && s[i] == '\n'); ++i) {
        if (q == '"' && s[i] == '\\') {
            ++i;
        } else if (q == '\'' && s[i] == '\'' && i + 1 < s.size() && s[i + 1] == '\'') {
            ++i;
        } else if (s[i] == q) {
            return i + 1;
        }
    }
    return std::nullopt;
}

std::optional<std::size_t> quoted_end(std::string_view s, std::size_t at, std::size_t limit) {
    const std::size_t stop = limit < s.size() - at ? at + limit : s.size();
    return closing_quote_of(s, at + 1, s[at], stop, true);
}

std::optional<std::size_t> bracket_end(std::string_view s, std::size_t at) {
    int depth = 0;
    for (std::size_t i = at; i < s.size() && s[i] != '\n'; ++i) {
        const char c = s[i];
        if (c == '"' || c == '\'') {
            const auto close = quoted_end(s, i);
            if (!close) return std::nullopt;
            i = *close - 1;
        } else if (c == '{' || c == '[') {
            ++depth;
        } else if ((c == '}' || c == ']') && --depth == 0) {
            return i + 1;
        }
    }
    return std::nullopt;
}

std::size_t line_end(std::string_view s, std::size_t at) {
    std::size_t end = std::min(s.find('\n', at), s.size());
    if (end > at && s[end - 1] == '\r') --end;
    return end;
}

}  // namespace rmm_diagnostic::redaction
