// Quoted texts, as the free text's names and the own files' lines read them: where a quoted text
// or a flow collection on one line ends, a line's end, and the text of a quoted key or string.
// What the texts mean is left to their readers (free_text.cpp, own_lines.cpp, json_texts.cpp).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace rmm_diagnostic::redaction {

inline bool is_blank(char c) {
    return c == ' ' || c == '\t';
}

// `n` hex digits at `at`, or none.
std::optional<unsigned long> hex_at(std::string_view s, std::size_t at, std::size_t n);

// The control character of a one-letter escape that JSON and YAML both have ("\n" and "\t", "\r",
// "\b", "\f"), or none.
std::optional<char> control_escape(char letter);

// The text of a quoted key, without its quotes: the escapes of double quotes (JSON's and
// YAML's: \uXXXX, \UXXXXXXXX, \xXX and the one-letter ones) or the '' of single quotes.
std::string decode_quoted(std::string_view raw, char quote);

// Just after the quote closing a quoted text of `q` whose body starts at `from`, looked for
// before `stop` and, with `one_line`, before the line's end; doubled single quotes and a
// backslash's next character inside double quotes are text.
std::optional<std::size_t> closing_quote_of(std::string_view s, std::size_t from, char q,
                                            std::size_t stop, bool one_line);

// The end of the quoted text opening at `at`, just after its closing quote, when it closes
// before the end of its line (and within `limit` characters): escapes in double quotes, '' in
// single quotes.
std::optional<std::size_t> quoted_end(std::string_view s, std::size_t at,
                                      std::size_t limit = std::string_view::npos);

// The end of the flow collection opening at `at`, just after its closing bracket, when it
// closes before the end of its line.
std::optional<std::size_t> bracket_end(std::string_view s, std::size_t at);

// The end of the line that holds `at`, before its carriage return.
std::size_t line_end(std::string_view s, std::size_t at);

}  // namespace rmm_diagnostic::redaction
