#include "text_util.hpp"

#include <rmm_base/text.hpp>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace rmm_platform_linux::detail {

std::vector<std::string_view> split_lines(std::string_view text) {
    return rmm_base::text::split_lines(text);
}

bool is_unicode_space(char32_t cp) noexcept {
    return rmm_base::text::is_unicode_whitespace(cp);
}

namespace {

// Decodes one well-formed UTF-8 sequence at `i`; returns its length or 0 when invalid.
std::size_t decode_at(std::string_view s, std::size_t i, char32_t& cp) noexcept {
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = b(i);
    if (c < 0x80) {
        cp = c;
        return 1;
    }
    std::size_t len;
    char32_t v;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        len = 2;
        v = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        len = 3;
        v = c & 0x0F;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4;
        v = c & 0x07;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    if (i + 1 >= s.size()) return 0;
    unsigned char c1 = b(i + 1);
    if (c1 < lo || c1 > hi) return 0;
    v = (v << 6) | (c1 & 0x3F);
    for (std::size_t k = 2; k < len; ++k) {
        if (i + k >= s.size()) return 0;
        unsigned char ck = b(i + k);
        if (ck < 0x80 || ck > 0xBF) return 0;
        v = (v << 6) | (ck & 0x3F);
    }
    cp = v;
    return len;
}

// The code point that ends at `end` (exclusive), if the text there is valid UTF-8.
std::size_t decode_back(std::string_view s, std::size_t end, char32_t& cp) noexcept {
    std::size_t start = end;
    for (std::size_t n = 0; n < 4 && start > 0; ++n) {
        --start;
        unsigned char c = static_cast<unsigned char>(s[start]);
        if ((c & 0xC0) != 0x80) {
            std::size_t len = decode_at(s, start, cp);
            return (len == end - start) ? len : 0;
        }
    }
    return 0;
}

}  // namespace

std::string_view trim_end(std::string_view text) {
    std::size_t end = text.size();
    while (end > 0) {
        char32_t cp = 0;
        std::size_t len = decode_back(text, end, cp);
        if (len == 0 || !is_unicode_space(cp)) break;
        end -= len;
    }
    return text.substr(0, end);
}

std::string_view trim(std::string_view text) {
    return rmm_base::text::trim(text);
}

std::vector<std::string_view> split_ws(std::string_view text) {
    return rmm_base::text::split_ws(text);
}

std::vector<std::string_view> split_char(std::string_view text, char sep) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    while (true) {
        std::size_t pos = text.find(sep, start);
        if (pos == std::string_view::npos) {
            out.push_back(text.substr(start));
            break;
        }
        out.push_back(text.substr(start, pos - start));
        start = pos + 1;
    }
    return out;
}

std::optional<std::uint64_t> parse_u64(std::string_view t) {
    return rmm_base::text::parse_int<std::uint64_t>(t, {.allow_plus = true});
}
std::optional<std::uint32_t> parse_u32(std::string_view t) {
    return rmm_base::text::parse_int<std::uint32_t>(t, {.allow_plus = true});
}
std::optional<std::uint16_t> parse_u16(std::string_view t) {
    return rmm_base::text::parse_int<std::uint16_t>(t, {.allow_plus = true});
}
std::optional<std::int64_t> parse_i64(std::string_view t) {
    return rmm_base::text::parse_int<std::int64_t>(t, {.allow_plus = true});
}
std::optional<std::int32_t> parse_i32(std::string_view t) {
    return rmm_base::text::parse_int<std::int32_t>(t, {.allow_plus = true});
}

std::optional<double> parse_f64(std::string_view text) {
    if (text.empty()) return std::nullopt;
    // Accept only the standard decimal and special forms: no hexadecimal floats, no
    // leading white space (strtod would skip it).
    std::string lower = to_lower(text);
    std::string_view body = lower;
    if (!body.empty() && (body.front() == '+' || body.front() == '-')) body.remove_prefix(1);
    if (body == "inf" || body == "infinity" || body == "nan") {
        double v = body == "nan" ? std::numeric_limits<double>::quiet_NaN()
                                 : std::numeric_limits<double>::infinity();
        return lower.front() == '-' ? -v : v;
    }
    bool digit_seen = false;
    for (std::size_t i = 0; i < body.size(); ++i) {
        char c = body[i];
        if (c >= '0' && c <= '9') {
            digit_seen = true;
        } else if (c == '.' || c == 'e' || c == '+' || c == '-') {
        } else {
            return std::nullopt;
        }
    }
    if (!digit_seen) return std::nullopt;
    std::string buf(text);
    char* end = nullptr;
    errno = 0;
    double v = std::strtod(buf.c_str(), &end);
    if (end != buf.c_str() + buf.size()) return std::nullopt;
    return v;  // overflow gives ±inf, as the standard parser does
}

std::optional<float> parse_f32(std::string_view text) {
    auto d = parse_f64(text);
    if (!d) return std::nullopt;
    std::string buf(text);
    if (std::isnan(*d) || std::isinf(*d)) return static_cast<float>(*d);
    char* end = nullptr;
    float v = std::strtof(buf.c_str(), &end);
    return v;
}

std::string to_lower(std::string_view text) {
    return rmm_base::text::to_lower_ascii(text);
}
std::string to_upper(std::string_view text) {
    return rmm_base::text::to_upper_ascii(text);
}

bool starts_with(std::string_view text, std::string_view prefix) noexcept {
    return text.substr(0, prefix.size()) == prefix;
}
bool ends_with(std::string_view text, std::string_view suffix) noexcept {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}
bool contains(std::string_view text, std::string_view needle) noexcept {
    return text.find(needle) != std::string_view::npos;
}

bool is_valid_utf8(std::string_view bytes) noexcept {
    return rmm_base::text::is_utf8(bytes);
}

std::string utf8_lossy(std::string_view bytes) {
    return rmm_base::text::to_utf8_lossy(bytes);
}

std::uint64_t mul_sat(std::uint64_t a, std::uint64_t b) noexcept {
    std::uint64_t r = 0;
    if (__builtin_mul_overflow(a, b, &r)) return std::numeric_limits<std::uint64_t>::max();
    return r;
}

std::string_view take_chars(std::string_view text, std::size_t n) {
    return rmm_base::text::truncate_chars(text, n);
}

float percent_f32(double part, double whole) noexcept {
    return static_cast<float>(part / whole * 100.0);
}

}  // namespace rmm_platform_linux::detail
