// Text helpers: UTF-8 checks, Unicode white-space trimming, debug quoting, strict number
// parsing and the byte encodings (Base64, Base32, hex).
#pragma once

#include <charconv>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <tl/expected.hpp>

namespace rmm_base::text {

// --- UTF-8 -------------------------------------------------------------------------------

// True when `s` is well-formed UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
bool is_utf8(std::string_view s) noexcept;

// `s` with every maximal ill-formed subsequence replaced by one U+FFFD.
std::string to_utf8_lossy(std::string_view s);

// The code point of the well-formed sequence starting at `s[i]`, with `i` moved past it; none
// (and `i` unchanged) when no well-formed sequence starts there. `i` must be within `s`.
std::optional<char32_t> next_code_point(std::string_view s, std::size_t& i) noexcept;

// True for the characters with the Unicode White_Space property.
bool is_unicode_whitespace(char32_t c) noexcept;

// `s` without leading and trailing Unicode white space. Ill-formed bytes are never trimmed.
std::string_view trim(std::string_view s) noexcept;

// `s` without leading and trailing ASCII white space (space, \t, \n, \v, \f, \r).
std::string_view trim_ascii(std::string_view s) noexcept;

// Lines split at line feeds; a carriage return right before a line feed is dropped with it.
// A final line feed does not start an empty line (an empty text has no lines).
std::vector<std::string_view> split_lines(std::string_view s);

// The pieces between runs of Unicode white space (ill-formed bytes are never white space).
std::vector<std::string_view> split_ws(std::string_view s);

// `s` with the kernel's three-digit octal escapes ("\040" for a space, "\134" for a backslash)
// of mount tables undone; a backslash not followed by such an escape stays as it is.
std::string unescape_octal(std::string_view s);

// Number of Unicode scalar values in well-formed `s` (each ill-formed byte counts as one).
std::size_t char_count(std::string_view s) noexcept;

// The first `max_chars` scalar values of `s` (all of `s` when it is shorter). Never cuts
// inside a multi-byte sequence.
std::string_view truncate_chars(std::string_view s, std::size_t max_chars) noexcept;

// ASCII case mapping.
std::string to_lower_ascii(std::string_view s);
std::string to_upper_ascii(std::string_view s);
bool iequals_ascii(std::string_view a, std::string_view b) noexcept;

// The text as a double-quoted literal: \" \\ \t \r \n \0 escaped, other control and
// invisible format characters as \u{hex} (lower case), everything else kept. Ill-formed
// UTF-8 is replaced by U+FFFD first.
std::string debug_quote(std::string_view s);

// --- numbers -----------------------------------------------------------------------------

struct IntOptions {
    bool allow_plus = false;  // accept one leading '+'
};

// Decimal integer of type T: an optional sign ('-' for signed types only, '+' when allowed)
// followed by one or more ASCII digits and nothing else; out-of-range values are refused.
template <std::integral T>
requires(!std::same_as<T, bool>) std::optional<T> parse_int(std::string_view s,
                                                            IntOptions options = {})
noexcept {
    if (s.empty()) return std::nullopt;
    std::string_view digits = s;
    bool negative = false;
    if (digits.front() == '+') {
        if (!options.allow_plus) return std::nullopt;
        digits.remove_prefix(1);
    } else if (digits.front() == '-') {
        if constexpr (std::is_unsigned_v<T>) {
            return std::nullopt;
        }
        negative = true;
    }
    std::string_view body = negative ? digits.substr(1) : digits;
    if (body.empty()) return std::nullopt;
    for (char c : body)
        if (c < '0' || c > '9') return std::nullopt;
    T value{};
    auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, 10);
    if (ec != std::errc{} || ptr != digits.data() + digits.size()) return std::nullopt;
    return value;
}

struct FloatOptions {
    bool allow_plus = false;     // accept one leading '+'
    bool allow_inf_nan = false;  // accept "inf", "infinity", "nan" (any case, optional sign)
};

// Decimal floating-point number: optional sign, digits with an optional fraction and
// exponent ("1", "1.5", ".5", "5.", "1e-3"); nothing else. Values outside the range of a
// double are refused.
std::optional<double> parse_double(std::string_view s, FloatOptions options = {}) noexcept;

// --- byte encodings ----------------------------------------------------------------------

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

inline ByteView as_bytes(std::string_view s) noexcept {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

enum class Base64Alphabet { Standard, UrlSafe };

struct Base64Options {
    Base64Alphabet alphabet = Base64Alphabet::Standard;
    bool padded = true;
};

std::string base64_encode(ByteView data, Base64Options options = {});
inline std::string base64_encode(std::string_view data, Base64Options options = {}) {
    return base64_encode(as_bytes(data), options);
}
// Why a text is not Base64 in the chosen form.
struct Base64Fault {
    enum class Kind {
        Padding,     // padded form whose length is not a multiple of 4
        Length,      // unpadded form whose length leaves one symbol over
        Symbol,      // a byte outside the alphabet, or '=' where no padding may stand
        LastSymbol,  // the last symbol carries bits no byte uses
    };
    Kind kind = Kind::Symbol;
    std::size_t offset = 0;    // Symbol, LastSymbol: where the symbol stands
    unsigned char symbol = 0;  // Symbol, LastSymbol: the symbol's byte value

    // "Invalid padding", "Invalid length", "Invalid symbol 32, offset 1.",
    // "Invalid last symbol 82, offset 1."
    std::string to_string() const;
};

// Strict: only the chosen alphabet; with padding the length is a multiple of 4 and the
// padding canonical; without padding no '=' at all; unused trailing bits must be zero.
// Faults are reported in reading order: the length first, then the first faulty symbol.
tl::expected<Bytes, Base64Fault> base64_decode_or_fault(std::string_view text,
                                                        Base64Options options = {});
std::optional<Bytes> base64_decode(std::string_view text, Base64Options options = {});

// RFC 4648 Base32, upper case, no padding.
std::string base32_encode(ByteView data);
// Strict: upper-case alphabet only, no padding, a possible length, zero trailing bits.
std::optional<Bytes> base32_decode(std::string_view text);

// Lower-case hex.
std::string hex_encode(ByteView data);
inline std::string hex_encode(std::string_view data) {
    return hex_encode(as_bytes(data));
}
// Either case; even length; nothing but hex digits.
std::optional<Bytes> hex_decode(std::string_view text);

// Appends the UTF-8 form of the code point `cp`.
void append_utf8(std::string& out, char32_t cp);

}  // namespace rmm_base::text
