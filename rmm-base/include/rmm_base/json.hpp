// Strict JSON reading (duplicate members refused, exact integer accessors) and writing
// (sorted keys with `nlohmann::json`, declared order with `nlohmann::ordered_json`).
#pragma once

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <limits>
#include <string>
#include <string_view>
#include <type_traits>

namespace rmm_base::json {

using Json = nlohmann::json;                 // members sorted by name (byte order)
using OrderedJson = nlohmann::ordered_json;  // members in insertion order

// The deepest nesting of arrays and objects any reader accepts. Deeper documents are refused
// while they are parsed (the parser itself keeps no call stack), so no recursive walk
// (dump, copy, comparison) ever sees one.
inline constexpr int kMaxDepth = 128;

// The most values one document may hold: scalars, arrays, objects and member names each
// count one. A parsed value costs 16 bytes in its container and up to about 100 bytes with
// its own allocation (an empty string or object, a member's map node), several times the
// two or three bytes of text it takes, so a document is bounded by what it holds, not only
// by its length: at this bound the built tree stays under about 60 MB whatever the shape.
inline constexpr std::size_t kMaxValues = std::size_t{1} << 19;

// One step of a document as it is read, for a caller that follows the text (where each
// value ends, which names an object holds) beside the tree the reader builds.
struct Event {
    enum class Kind {
        Open,    // an array or an object begins
        Close,   // it ends
        Key,     // a member name
        Scalar,  // a string, number, boolean or null
    };
    Kind kind = Kind::Scalar;
    // The containers open around it: 0 for the document's own value, 1 for the elements or
    // member names of the outermost container, and so on (Close: around the closed one).
    int depth = 0;
    std::string_view key;  // Key: the member name
    // The offset in the text just past it: past the bracket of Open and Close, past the
    // closing quote of a Key, past the last character of a Scalar.
    std::size_t end = 0;
};

struct ParseOptions {
    // Over it the document is refused while it is read (ParseError::Kind::TooLarge).
    std::size_t max_values = kMaxValues;
    // Given each member name of the top-level object, in the order of the text.
    std::function<void(std::string_view)> on_root_key;
    // Given each event the reader took (within the bounds; a refused repeated name is not
    // given), in the order of the text.
    std::function<void(const Event&)> on_event;
};

// A character iterator over the text being parsed that records in `*furthest` how far the
// parser has read, so that a callback can tell where it stopped the document.
struct CountingIter {
    using iterator_category = std::forward_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;

    const char* p = nullptr;
    const char** furthest = nullptr;

    reference operator*() const { return *p; }
    CountingIter& operator++() {
        ++p;
        if (p > *furthest) *furthest = p;
        return *this;
    }
    CountingIter operator++(int) {
        CountingIter old = *this;
        ++*this;
        return old;
    }
    friend bool operator==(const CountingIter& a, const CountingIter& b) { return a.p == b.p; }
};

// Where byte `offset` of `text` stands: 1-based line, and the number of bytes of that line
// before it.
struct TextPosition {
    std::size_t line = 0;
    std::size_t column = 0;
};
[[nodiscard]] TextPosition position_of(std::string_view text, std::size_t offset) noexcept;

// The JSON library's exception text without its "[json.exception.parse_error.101] " prefix.
[[nodiscard]] std::string exception_message(std::string what);

struct ParseError {
    enum class Kind { Syntax, DuplicateKey, TooDeep, TooLarge };
    Kind kind = Kind::Syntax;
    std::string key;      // DuplicateKey: the repeated member name
    std::string message;  // Syntax: the parser's description
    // Where the error was found: 1-based line, and the number of bytes of that line read
    // up to and including the offending token (for DuplicateKey: the repeated name). Line,
    // column and offset are 0 for an error that has no place in the text: a number too large
    // for a double ("number overflow parsing '1e400'"), or running out of memory.
    std::size_t line = 0;
    std::size_t column = 0;
    std::size_t limit = 0;  // TooLarge: the bound on values that was passed
    // The same place as a byte offset into the text (for Syntax the parser's count of
    // characters read, one past the end when it ran out of text).
    std::size_t offset = 0;
    // A number too large for a double: where it stands, counted as `line` and `column` count,
    // for a reader that gives this error a place (line and column above stay 0). Otherwise 0.
    TextPosition number_at{};

    // "duplicate field `name`", "nesting deeper than 128 levels", "more than N values" or the
    // parser's description.
    std::string to_string() const;
};

// Parses `text` as one JSON document, in time linear in its length; an object with a repeated
// member name is an error, and so are nesting deeper than kMaxDepth and more values than
// `options.max_values`.
[[nodiscard]] tl::expected<Json, ParseError> parse_strict(std::string_view text,
                                                          const ParseOptions& options = {});
[[nodiscard]] tl::expected<OrderedJson, ParseError> parse_strict_ordered(
    std::string_view text, const ParseOptions& options = {});
// Parses `text` as one JSON document, repeated member names allowed (the last one wins), with
// the same bounds. For readers whose format tolerates repeated names.
[[nodiscard]] tl::expected<Json, ParseError> parse_bounded(std::string_view text,
                                                           const ParseOptions& options = {});

// Serialises with invalid UTF-8 in strings replaced by U+FFFD (never throws).
// indent < 0: compact.
std::string dump(const Json& value, int indent = -1);
std::string dump(const OrderedJson& value, int indent = -1);

// Appends `raw` as a JSON string literal, for writers that build their JSON by hand:
// ill-formed UTF-8 replaced by U+FFFD first, \" \\ \b \f \n \r \t escaped, the other
// control characters as \u00xx (lower-case hex), everything else (DEL included) kept.
void append_string(std::string& out, std::string_view raw);

// --- strict integer access ---------------------------------------------------------------

enum class IntError {
    NotInteger,  // not a JSON integer (a float such as 443.0, a string, …)
    OutOfRange,  // an integer that does not fit the type (negatives for unsigned types)
};

std::string_view to_string(IntError e) noexcept;

template <typename T, typename BasicJson>
requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
    [[nodiscard]] tl::expected<T, IntError> get_int(const BasicJson& v) noexcept {
    if (v.is_number_unsigned()) {
        const auto u = v.template get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
            return tl::unexpected(IntError::OutOfRange);
        return static_cast<T>(u);
    }
    if (v.is_number_integer()) {
        const auto i = v.template get<std::int64_t>();
        if constexpr (std::is_unsigned_v<T>) {
            if (i < 0) return tl::unexpected(IntError::OutOfRange);
            if (static_cast<std::uint64_t>(i) >
                static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
                return tl::unexpected(IntError::OutOfRange);
        } else {
            if (i < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
                i > static_cast<std::int64_t>(std::numeric_limits<T>::max()))
                return tl::unexpected(IntError::OutOfRange);
        }
        return static_cast<T>(i);
    }
    return tl::unexpected(IntError::NotInteger);
}

}  // namespace rmm_base::json
