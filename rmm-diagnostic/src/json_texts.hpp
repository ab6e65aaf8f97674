// Where a bundle text holds JSON texts: the whole text as one, or a line's; and how a valid JSON
// text is read where its values start and end. How a JSON text is judged is RedactionPipeline's
// (json_texts.cpp); the text around it, the pipeline's (pipeline.cpp).
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace rmm_diagnostic::redaction {

// Where a JSON text stands in its line or in the whole text.
struct Span {
    std::size_t from = 0;
    std::size_t to = 0;
};

// An object or array, whole: the text (blanks around it aside) is one JSON document whose
// first character is a bracket. Repeated member names are allowed.
bool is_json_document(std::string_view s);

// A line's JSON text: from one of its first "{" (or "[") to its last "}" (or "]"), blanks and a
// carriage return after it left out.
std::optional<Span> json_in_line(std::string_view line);

// In a valid JSON text `s`: the first character at or after `at` that is not a blank; just after
// the closing quote of the string opening at `at`; just after the value starting at `at`.
std::size_t skip_json_blanks(std::string_view s, std::size_t at);
std::size_t json_string_end(std::string_view s, std::size_t at);
std::size_t json_value_end(std::string_view s, std::size_t at);

}  // namespace rmm_diagnostic::redaction
