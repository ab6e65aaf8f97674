// The names in free text: every "NAME=VALUE" and "name: value" whose name is in the secret key
// set (secret_keys.hpp) has its value replaced. The pipeline applies them after its rules to
// every text that is not JSON (redaction.hpp) and, in part, to the strings of JSON texts; the
// agent's own files are judged by their structure or their lines instead (own_files.hpp).
#pragma once

#include <string>
#include <string_view>

namespace rmm_diagnostic::redaction {

// Every "NAME=VALUE" in the text whose NAME is a secret key, the value becoming
// "<REDACTED>": environment-style items ("API_TOKEN=…"), command-line options
// ("--password=…"), connection-string parts and URL query parameters ("?token=…&sig=…").
// NAME starts the text or follows a blank, a quote, ":" or one of "?&;,([{"; its "%"
// escapes are decoded before it is judged. The value is a quoted text whole, or runs to a
// blank, a quote, "&", ";", "<" or ">" (and "#" in a query); outside a query the "=" may
// stand between blanks ("token = …", INI's form), and that value runs to the end of its line.
// A value as the pipeline's rules leave it (a marker such as "<REDACTED>" or "<REDACTED-JWT>",
// maybe quoted, maybe after the authorization scheme they keep: "Bearer <REDACTED>") stays.
[[nodiscard]] std::string redact_secret_assignments(std::string_view text);

// Every "name: value" in the text whose name is a secret key, the value becoming
// "<REDACTED>": a plain name (starting the text or after a blank, a quote or one of
// "{[(,;") or a quoted one (its escapes decoded), then ":", blanks allowed before it
// ("password:x", "token : x", JSON's "name":value). The value is a quoted text whole, a bracketed
// one ("{…}", "[…]") up to its closing bracket on the line, and otherwise runs to the end of its
// line after a plain name, or to ",", "}" or "]" after a quoted one. A block scalar's header alone
// ("|",
// ">-") and a value as the pipeline's rules leave it stay.
[[nodiscard]] std::string redact_secret_pairs(std::string_view text);

// Both of the above on the text in place, the assignments first. Where the text holds stand-ins
// of JSON texts beginning with `json_opening`, a name at the end of its line whose next non-blank
// line begins with one takes it as its value.
void redact_secret_names(std::string& text, std::string_view json_opening = {});

}  // namespace rmm_diagnostic::redaction
