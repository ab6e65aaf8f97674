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

// The secret key set. A key is compared in lower case with "_", "-", ".", spaces and
// brackets left out. It is secret when it is one of the exact keys, or when it contains one
// of the words, plurals and suffixes included ("tokens", "db_password_prod", "password2",
// "client_secret_b64"), unless it is one of the exceptions or ends with one of the place
// words: such a key names where a secret is, or which one, not the secret itself
// ("token_url", "password_file", "secret_name", "key_id", "token_ttl").
inline constexpr std::string_view kSecretKeyWords[] = {
    "token",         "secret",    "password",         "passwd",
    "passphrase",    "pwd",       "credential",       "apikey",
    "privatekey",    "privkey",   "bearer",           "cookie",
    "authorization", "signature", "signingkey",       "accountkey",
    "encryptionkey", "masterkey", "authkey",          "sessionkey",
    "clientkey",     "tlskey",    "sslkey",           "hmackey",
    "basicauth",     "storepass", "keypass",          "seed",
    "jwt",           "authvalue", "connectionstring", "creds"};
// An "nkey" is a public key (its seed is caught by "seed" and by the seed rule).
inline constexpr std::string_view kSecretExactKeys[] = {"key", "keys", "pass", "dbpass", "auth",
                                                        "sig", "sigs", "hmac", "psk",    "pw"};
inline constexpr std::string_view kSecretKeyExceptions[] = {
    "keyid", "accesskeyid", "apikeyid", "signingkeyid", "privatekeyid", "credentialid"};
inline constexpr std::string_view kSecretKeyPlaceWords[] = {
    "url", "uri", "endpoint", "file", "path", "dir", "name", "ttl", "type"};

[[nodiscard]] bool is_secret_key(std::string_view key);

// Every "NAME=VALUE" in the text whose NAME is a secret key, the value becoming
// "<REDACTED>": environment-style items ("API_TOKEN=…"), command-line options
// ("--password=…"), connection-string parts and URL query parameters ("?token=…&sig=…").
// NAME starts the text or follows a blank, a quote, ":" or one of "?&;,([{"; its "%"
// escapes are decoded before it is judged. The value is a quoted text whole, or runs to a
// blank, a quote, "&", ";", "<" or ">" (and "#" in a query); outside a query the "=" may
// stand between blanks ("token = …", INI's form), and that value runs to the end of its line.
[[nodiscard]] std::string redact_secret_assignments(std::string_view text);

// The same for URL query parameters only (NAME after "?" or "&"), for texts of every kind.
[[nodiscard]] std::string redact_secret_query(std::string_view text);

// The YAML text (one document, read as leniently as the agent reads its files: a repeated
// key is kept, and each of its values judged) with every value under a secret key replaced
// by "<REDACTED>", and the other text values redacted as texts (the line form for a value
// holding a colon, an embedded document; secret assignments), written again; none when it
// does not parse.
[[nodiscard]] std::optional<std::string> redact_yaml_structure(const std::string& text);

// Every value under a secret key of the JSON value replaced by "<REDACTED>", and the other
// strings redacted as texts, as in the YAML structure.
void redact_json_structure(nlohmann::json& value);

// The line form, for a text that does not parse: every "key: value" pair whose key is secret
// (the first of its line, inside flow mappings and lists, JSON members with their escapes
// decoded, and in comments) keeps its key, and its value becomes one "<REDACTED>": the value
// on the line, quoted over several lines, a flow collection up to its closing bracket, and
// for a block key every following line indented deeper than it (block scalars, nested
// mappings and lists). Then secret assignments are redacted.
[[nodiscard]] std::string redact_secret_lines(std::string_view text);

}  // namespace rmm_diagnostic::redaction
