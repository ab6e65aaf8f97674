#include <rmm_base/text.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

namespace rmm_base::text {

namespace {

// Length of the well-formed sequence starting at s[i], or 0 when none starts there; on 0,
// `consumed` receives the length of the maximal subpart to replace (at least 1).
std::size_t utf8_sequence(std::string_view s, std::size_t i, char32_t& cp,
                          std::size_t& consumed) noexcept {
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c0 = b(i);
    consumed = 1;
    if (c0 < 0x80) {
        cp = c0;
        return 1;
    }
    std::size_t len;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c0 >= 0xC2 && c0 <= 0xDF) {
        len = 2;
        cp = c0 & 0x1F;
    } else if (c0 >= 0xE0 && c0 <= 0xEF) {
        len = 3;
        cp = c0 & 0x0F;
        if (c0 == 0xE0) lo = 0xA0;
        if (c0 == 0xED) hi = 0x9F;
    } else if (c0 >= 0xF0 && c0 <= 0xF4) {
        len = 4;
        cp = c0 & 0x07;
        if (c0 == 0xF0) lo = 0x90;
        if (c0 == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    for (std::size_t k = 1; k < len; ++k) {
        if (i + k >= s.size()) {
            consumed = k;
            return 0;
        }
        const unsigned char c = b(i + k);
        const unsigned char l = (k == 1) ? lo : 0x80;
        const unsigned char h = (k == 1) ? hi : 0xBF;
        if (c < l || c > h) {
            consumed = k;
            return 0;
        }
        cp = (cp << 6) | (c & 0x3F);
    }
    consumed = len;
    return len;
}

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Characters shown escaped by debug_quote besides the control characters: format
// characters and separators that would be invisible or reorder the text.
bool is_invisible_format(char32_t c) noexcept {
    return c == 0xAD || (c >= 0x600 && c <= 0x605) || c == 0x61C || c == 0x6DD || c == 0x70F ||
           c == 0x180E || (c >= 0x200B && c <= 0x200F) || (c >= 0x2028 && c <= 0x202E) ||
           (c >= 0x2060 && c <= 0x2064) || (c >= 0x2066 && c <= 0x206F) || c == 0xFEFF ||
           (c >= 0xFFF9 && c <= 0xFFFB);
}

}  // namespace

void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

bool is_utf8(std::string_view s) noexcept {
    std::size_t i = 0;
    while (i < s.size()) {
        if (static_cast<unsigned char>(s[i]) < 0x80) {
            ++i;
            continue;
        }
        char32_t cp;
        std::size_t consumed;
        if (utf8_sequence(s, i, cp, consumed) == 0) return false;
        i += consumed;
    }
    return true;
}

std::optional<char32_t> next_code_point(std::string_view s, std::size_t& i) noexcept {
    char32_t cp;
    std::size_t consumed;
    if (utf8_sequence(s, i, cp, consumed) == 0) return std::nullopt;
    i += consumed;
    return cp;
}

std::string to_utf8_lossy(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        char32_t cp;
        std::size_t consumed;
        if (utf8_sequence(s, i, cp, consumed) == 0) {
            out += kReplacement;
        } else {
            out.append(s.substr(i, consumed));
        }
        i += consumed;
    }
    return out;
}

bool is_unicode_whitespace(char32_t c) noexcept {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

std::string_view trim(std::string_view s) noexcept {
    // Leading.
    std::size_t start = 0;
    while (start < s.size()) {
        char32_t cp;
        std::size_t consumed;
        if (utf8_sequence(s, start, cp, consumed) == 0 || !is_unicode_whitespace(cp)) break;
        start += consumed;
    }
    s.remove_prefix(start);
    // Trailing: step back over one scalar value at a time.
    while (!s.empty()) {
        std::size_t begin = s.size() - 1;
        std::size_t steps = 0;
        while (begin > 0 && steps < 3 && (static_cast<unsigned char>(s[begin]) & 0xC0) == 0x80) {
            --begin;
            ++steps;
        }
        char32_t cp;
        std::size_t consumed;
        if (utf8_sequence(s, begin, cp, consumed) == 0 || begin + consumed != s.size() ||
            !is_unicode_whitespace(cp))
            break;
        s.remove_suffix(consumed);
    }
    return s;
}

std::string_view trim_ascii(std::string_view s) noexcept {
    constexpr std::string_view ws = " \t\n\v\f\r";
    const auto b = s.find_first_not_of(ws);
    if (b == std::string_view::npos) return s.substr(s.size());
    const auto e = s.find_last_not_of(ws);
    return s.substr(b, e - b + 1);
}

std::vector<std::string_view> split_lines(std::string_view s) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (start < s.size()) {
        const std::size_t nl = s.find('\n', start);
        if (nl == std::string_view::npos) {
            lines.push_back(s.substr(start));
            break;
        }
        std::string_view line = s.substr(start, nl - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        start = nl + 1;
    }
    return lines;
}

std::vector<std::string_view> split_ws(std::string_view s) {
    std::vector<std::string_view> out;
    std::size_t word = std::string_view::npos;
    std::size_t i = 0;
    while (i < s.size()) {
        char32_t cp = 0;
        std::size_t consumed = 0;
        std::size_t len = utf8_sequence(s, i, cp, consumed);
        const bool space = len != 0 && is_unicode_whitespace(cp);
        if (len == 0) len = 1;
        if (space) {
            if (word != std::string_view::npos) {
                out.push_back(s.substr(word, i - word));
                word = std::string_view::npos;
            }
        } else if (word == std::string_view::npos) {
            word = i;
        }
        i += len;
    }
    if (word != std::string_view::npos) out.push_back(s.substr(word));
    return out;
}

std::string unescape_octal(std::string_view s) {
    const auto octal = [](char c) { return (c >= '0' && c <= '7') ? c - '0' : -1; };
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\\' && i + 3 < s.size()) {
            const int a = octal(s[i + 1]), b = octal(s[i + 2]), c = octal(s[i + 3]);
            if (a >= 0 && b >= 0 && c >= 0 && a <= 3) {
                out.push_back(static_cast<char>(a * 64 + b * 8 + c));
                i += 3;
                continue;
            }
        }
        out.push_back(s[i]);
    }
    return out;
}

std::size_t char_count(std::string_view s) noexcept {
    std::size_t n = 0, i = 0;
    while (i < s.size()) {
        char32_t cp;
        std::size_t consumed;
        utf8_sequence(s, i, cp, consumed);
        i += consumed;
        ++n;
    }
    return n;
}

std::string_view truncate_chars(std::string_view s, std::size_t max_chars) noexcept {
    std::size_t n = 0, i = 0;
    while (i < s.size() && n < max_chars) {
        char32_t cp;
        std::size_t consumed;
        utf8_sequence(s, i, cp, consumed);
        i += consumed;
        ++n;
    }
    return s.substr(0, i);
}

std::string to_lower_ascii(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string to_upper_ascii(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

bool iequals_ascii(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

std::string debug_quote(std::string_view s) {
    std::string out;
    out.reserve(s.size() + 2);
    out += '"';
    std::size_t i = 0;
    while (i < s.size()) {
        char32_t cp;
        std::size_t consumed;
        if (utf8_sequence(s, i, cp, consumed) == 0) {
            out += kReplacement;
            i += consumed;
            continue;
        }
        i += consumed;
        switch (cp) {
            case '"':
                out += "\\\"";
                continue;
            case '\\':
                out += "\\\\";
                continue;
            case '\t':
                out += "\\t";
                continue;
            case '\r':
                out += "\\r";
                continue;
            case '\n':
                out += "\\n";
                continue;
            case 0:
                out += "\\0";
                continue;
            default:
                break;
        }
        if (cp < 0x20 || (cp >= 0x7F && cp < 0xA0) || is_invisible_format(cp)) {
            char buf[16];
            auto [p, ec] = std::to_chars(buf, buf + sizeof buf, static_cast<std::uint32_t>(cp), 16);
            (void)ec;
            out += "\\u{";
            out.append(buf, p);
            out += '}';
            continue;
        }
        append_utf8(out, cp);
    }
    out += '"';
    return out;
}

std::optional<double> parse_double(std::string_view s, FloatOptions options) noexcept {
    if (s.empty()) return std::nullopt;
    std::string_view body = s;
    bool negative = false;
    if (body.front() == '+') {
        if (!options.allow_plus) return std::nullopt;
        body.remove_prefix(1);
    } else if (body.front() == '-') {
        negative = true;
        body.remove_prefix(1);
    }
    if (body.empty()) return std::nullopt;
    const char first = body.front();
    const bool starts_numeric =
        (first >= '0' && first <= '9') ||
        (first == '.' && body.size() > 1 && body[1] >= '0' && body[1] <= '9');
    if (!starts_numeric) {
        if (!options.allow_inf_nan) return std::nullopt;
        if (iequals_ascii(body, "inf") || iequals_ascii(body, "infinity"))
            return negative ? -HUGE_VAL : HUGE_VAL;
        if (iequals_ascii(body, "nan")) return negative ? -std::nan("") : std::nan("");
        return std::nullopt;
    }
    for (char c : body) {
        const bool ok =
            (c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-';
        if (!ok) return std::nullopt;
    }
    double value = 0;
    auto [ptr, ec] =
        std::from_chars(body.data(), body.data() + body.size(), value, std::chars_format::general);
    if (ec != std::errc{} || ptr != body.data() + body.size()) return std::nullopt;
    return negative ? -value : value;
}

// --- Base64 ------------------------------------------------------------------------------

namespace {

constexpr std::string_view kB64Std =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kB64Url =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr std::string_view kB32 = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

std::array<std::int8_t, 256> reverse_table(std::string_view alphabet) {
    std::array<std::int8_t, 256> t{};
    t.fill(-1);
    for (std::size_t i = 0; i < alphabet.size(); ++i)
        t[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
    return t;
}

}  // namespace

std::string base64_encode(ByteView data, Base64Options options) {
    const std::string_view alphabet =
        options.alphabet == Base64Alphabet::Standard ? kB64Std : kB64Url;
    std::string out;
    out.reserve((data.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= data.size(); i += 3) {
        const std::uint32_t v =
            (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8) | data[i + 2];
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        out += alphabet[v & 63];
    }
    const std::size_t rest = data.size() - i;
    if (rest == 1) {
        const std::uint32_t v = std::uint32_t{data[i]} << 16;
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        if (options.padded) out += "==";
    } else if (rest == 2) {
        const std::uint32_t v = (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8);
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        if (options.padded) out += '=';
    }
    return out;
}

// Decodes symbols of `width` bits each (looked up in `table`, -1 = not in the alphabet)
// into bytes; the leftover bits must be zero (canonical encoding).
template <class Table>
std::optional<Bytes> decode_groups(std::string_view symbols, const Table& table, int width) {
    Bytes out;
    out.reserve(symbols.size() * static_cast<std::size_t>(width) / 8);
    std::uint32_t acc = 0;
    int bits = 0;
    for (char c : symbols) {
        const std::int8_t v = table[static_cast<unsigned char>(c)];
        if (v < 0) return std::nullopt;  // includes '=' inside the text
        acc = (acc << width) | static_cast<std::uint32_t>(v);
        bits += width;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<std::uint8_t>((acc >> bits) & 0xFF));
        }
    }
    if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
    return out;
}

std::string Base64Fault::to_string() const {
    switch (kind) {
        case Kind::Padding:
            return "Invalid padding";
        case Kind::Length:
            return "Invalid length";
        case Kind::Symbol:
            return "Invalid symbol " + std::to_string(symbol) + ", offset " +
                   std::to_string(offset) + ".";
        case Kind::LastSymbol:
            return "Invalid last symbol " + std::to_string(symbol) + ", offset " +
                   std::to_string(offset) + ".";
    }
    return "Invalid symbol";
}

tl::expected<Bytes, Base64Fault> base64_decode_or_fault(std::string_view text,
                                                        Base64Options options) {
    static const auto std_table = reverse_table(kB64Std);
    static const auto url_table = reverse_table(kB64Url);
    const auto& table = options.alphabet == Base64Alphabet::Standard ? std_table : url_table;
    if (options.padded && text.size() % 4 != 0)
        return tl::unexpected(Base64Fault{Base64Fault::Kind::Padding});
    if (!options.padded && text.size() % 4 == 1)
        return tl::unexpected(Base64Fault{Base64Fault::Kind::Length});
    Bytes out;
    out.reserve(text.size() / 4 * 3 + 2);
    // Groups of four symbols (the last one shorter without padding); '=' only as the last
    // one or two symbols of a padded text.
    for (std::size_t i = 0; i < text.size(); i += 4) {
        const std::size_t n = std::min<std::size_t>(4, text.size() - i);
        const bool last = i + n == text.size();
        std::uint32_t acc = 0;
        std::size_t symbols = 0;  // before any padding
        for (std::size_t k = 0; k < n; ++k) {
            const char c = text[i + k];
            if (options.padded && last && k >= 2 && c == '=') continue;
            const std::int8_t v = table[static_cast<unsigned char>(c)];
            if (v < 0 || symbols != k)
                return tl::unexpected(
                    Base64Fault{Base64Fault::Kind::Symbol, i + k, static_cast<unsigned char>(c)});
            acc = (acc << 6) | static_cast<std::uint32_t>(v);
            ++symbols;
        }
        const std::size_t bits = symbols * 6;
        const std::size_t spare = bits % 8;
        if ((acc & ((1u << spare) - 1)) != 0) {
            const std::size_t at = i + symbols - 1;
            return tl::unexpected(Base64Fault{Base64Fault::Kind::LastSymbol, at,
                                              static_cast<unsigned char>(text[at])});
        }
        for (std::size_t taken = 8; taken <= bits; taken += 8)
            out.push_back(static_cast<std::uint8_t>((acc >> (bits - taken)) & 0xFF));
    }
    return out;
}

std::optional<Bytes> base64_decode(std::string_view text, Base64Options options) {
    auto bytes = base64_decode_or_fault(text, options);
    if (!bytes) return std::nullopt;
    return std::move(*bytes);
}

std::string base32_encode(ByteView data) {
    std::string out;
    out.reserve((data.size() * 8 + 4) / 5);
    std::uint32_t acc = 0;
    int bits = 0;
    for (std::uint8_t b : data) {
        acc = (acc << 8) | b;
        bits += 8;
        while (bits >= 5) {
            bits -= 5;
            out += kB32[(acc >> bits) & 31];
        }
    }
    if (bits > 0) out += kB32[(acc << (5 - bits)) & 31];
    return out;
}

std::optional<Bytes> base32_decode(std::string_view text) {
    static const auto table = reverse_table(kB32);
    const std::size_t r = text.size() % 8;
    if (r == 1 || r == 3 || r == 6) return std::nullopt;
    return decode_groups(text, table, 5);
}

std::string hex_encode(ByteView data) {
    constexpr std::string_view digits = "0123456789abcdef";
    std::string out;
    out.reserve(data.size() * 2);
    for (std::uint8_t b : data) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

std::optional<Bytes> hex_decode(std::string_view text) {
    if (text.size() % 2 != 0) return std::nullopt;
    const auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    Bytes out;
    out.reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        const int h = nibble(text[i]), l = nibble(text[i + 1]);
        if (h < 0 || l < 0) return std::nullopt;
        out.push_back(static_cast<std::uint8_t>((h << 4) | l));
    }
    return out;
}

}  // namespace rmm_base::text
