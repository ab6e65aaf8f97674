// Where a bundle text holds JSON texts: the whole text as one, or a line's (how a JSON text is read
// is json_reading.hpp's). How a JSON text is judged is RedactionPipeline's (json_texts.cpp); the
// text around it, the pipeline's (pipeline.cpp).
#pragma once

#include <optional>
#include <string_view>

#include "json_reading.hpp"

namespace rmm_diagnostic::redaction {

// An object or array, whole: the text (blanks around it aside) is one JSON document whose
// first character is a bracket. Repeated member names are allowed.
bool is_json_document(std::string_view s);

// A line's JSON text: from one of its first "{" (or "[") to its last "}" (or "]"), blanks and a
// carriage return after it left out.
std::optional<Span> json_in_line(std::string_view line);

}  // namespace rmm_diagnostic::redaction
