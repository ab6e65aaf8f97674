// The text of a quoted key or string, shared by the redaction's readers.
#pragma once

#include <string>
#include <string_view>

namespace rmm_diagnostic::redaction {

// The text of a quoted key, without its quotes: the escapes of double quotes (JSON's and
// YAML's: \uXXXX, \UXXXXXXXX, \xXX and the one-letter ones) or the '' of single quotes.
std::string decode_quoted(std::string_view raw, char quote);

}  // namespace rmm_diagnostic::redaction
