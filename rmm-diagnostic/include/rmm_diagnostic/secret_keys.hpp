// Secrets in the agent's own configuration files, found by the keys that hold them: every
// value under a secret-like key is replaced, whatever its form (scalar, block, flow, list or
// mapping). Files that parse are redacted through their structure and written again; a file
// that does not parse is redacted line by line, values that run over several lines included.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace rmm_diagnostic::redaction {

// What a redacted value becomes.
inline constexpr std::string_view kRedacted = "<REDACTED>";

// The secret key set. A key is compared in lower case with "_", "-", "." and spaces left
// out; it is secret when it ends with one of these words, or is one of the exact keys. An
// access key id ("accessKey", beside its "secretKey") names the key and is kept.
inline constexpr std::string_view kSecretKeyWords[] = {
    "token",      "secret",     "secrets",    "password",    "passwords",        "passwd",
    "passphrase", "pwd",        "credential", "credentials", "apikey",           "apikeys",
    "privatekey", "signingkey", "secretkey",  "accountkey",  "encryptionkey",    "masterkey",
    "authkey",    "sessionkey", "clientkey",  "cookie",      "cookies",          "authorization",
    "seed",       "jwt",        "jwtcache",   "authvalue",   "connectionstring", "secretaccesskey",
    "signature"};
inline constexpr std::string_view kSecretExactKeys[] = {"key", "pass", "auth", "sig"};

[[nodiscard]] bool is_secret_key(std::string_view key);

// The YAML text (one document, read with the bounded reader) with every value under a
// secret key replaced by "<REDACTED>", written again; none when it does not parse.
[[nodiscard]] std::optional<std::string> redact_yaml_structure(const std::string& text);

// Every value under a secret key of the JSON value replaced by "<REDACTED>".
void redact_json_structure(nlohmann::json& value);

// The line form, for a text that does not parse: a line whose key is secret keeps its key,
// and its value (on the line, quoted over several lines, a flow collection up to its
// closing bracket, and every following line indented deeper than the key: block scalars,
// nested mappings and lists) becomes one "<REDACTED>".
[[nodiscard]] std::string redact_secret_lines(std::string_view text);

}  // namespace rmm_diagnostic::redaction
