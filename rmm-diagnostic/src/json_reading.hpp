// How the redaction reads a JSON text: where its values start and end, whether a text is JSON, the
// text of a string's body and how a text is written back as a string; and what the rules of record
// did inside a JSON text. Both the rules of record (rules_of_record.cpp) and the JSON judge
// (json_texts.cpp) read these; neither reads the other.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace rmm_diagnostic::redaction {

// Where a JSON text stands in its line or in the whole text; a string's body in its JSON text.
struct Span {
    std::size_t from = 0;
    std::size_t to = 0;
};

// A blank between JSON's tokens.
inline bool is_json_blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// In a valid JSON text `s`: the first character at or after `at` that is not a blank; just after
// the closing quote of the string opening at `at`; just after the value starting at `at`.
std::size_t skip_json_blanks(std::string_view s, std::size_t at);
std::size_t json_string_end(std::string_view s, std::size_t at);
std::size_t json_value_end(std::string_view s, std::size_t at);

// Whether `s` is one JSON text. JSON's grammar takes any "\uXXXX" escape, so a lone surrogate
// escape ("\udce9", as a file name with an undecodable byte is written) is a string's character
// like any other here.
bool accepts_json(std::string_view s);

// A member of the JSON text `s` whose name the key set calls secret (`name`: the text of its name's
// string, which ends just before `name_end`): where its value stands, from its first character to
// just after it; none for any other member, or where no value follows the name's colon. What a
// secret member is, for the rules of record and the JSON judge alike.
std::optional<Span> secret_value(std::string_view s, std::size_t name_end, std::string_view name);

// The text of a JSON string's body (between its quotes), as JSON reads it, and leniently, as the
// rules of record may have left it: a backslash that begins no escape of JSON's is text, and so is
// a double quote. A lone surrogate escape becomes the three bytes UTF-8 would write for its number,
// which json_string_literal writes back as the escape. With `body_to_text`: for each byte of the
// body (and its end), where in the text the character it belongs to begins.
std::string json_body_text(std::string_view body, std::vector<std::size_t>* body_to_text = nullptr);

// `text` as a JSON string, quotes included; a lone surrogate written back as its escape.
std::string json_string_literal(std::string_view text);

// What the rules of record did inside one JSON text that no match entered or left: for each string
// whose body a match changed (by where the body starts in the JSON text, in order), what they left
// of its raw body (between the quotes), in order: stretches [from, to) of the body, and what they
// wrote (`written`, from == to). In a JSON text held in a string, a stretch they left may be
// `lost`: taken away besides by the judging of the string that holds the JSON text.
struct RecordedInJson {
    struct Part {
        std::size_t from = 0;
        std::size_t to = 0;
        std::string written;
        bool lost = false;
    };
    struct Body {
        std::size_t at = 0;
        std::vector<Part> left;
    };
    std::vector<Body> bodies;
    // Whether each body's `left` is what they left of it over the raw whole text; otherwise (a
    // JSON text held in a string) what they left of that string's text, what they wrote included.
    bool as_written = true;
};

// What the rules removed of a body, by the bytes of its text (`text`, as json_body_text reads the
// body; `body_to_text` its map): kRemovedRaw on every byte of each character the last byte of whose
// escape (or of itself) no stretch of `left` holds; kLostOverLeft on every byte of each character
// the last byte of whose escape a lost stretch holds.
inline constexpr std::uint8_t kRemovedRaw = 1;
inline constexpr std::uint8_t kLostOverLeft = 2;
std::vector<std::uint8_t> removed_in_text(std::string_view text,
                                          const std::vector<std::size_t>& body_to_text,
                                          const std::vector<RecordedInJson::Part>& left);

// Each byte marked in `marks` (by a character's first byte) marked on the rest of its character
// too.
void mark_whole_characters(std::string_view text, std::vector<std::uint8_t>& marks);

}  // namespace rmm_diagnostic::redaction
