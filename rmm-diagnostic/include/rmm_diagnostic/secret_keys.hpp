// Secrets in the texts of a bundle.
//
// The agent's own files (config.yaml, policy.yaml, identity.json) follow a closed rule: a value
// stays readable only under a key path that the agent itself reads from that file and that
// holds no secret (settings_keys.hpp); every other value is replaced, whatever its key is
// called, at any depth and in any form. Keys stay readable only at the top level of a file and
// directly in the mappings that the settings' paths pass through ("telemetry",
// "execution.shells"), so that a misspelt setting still shows; every other key is a value
// written as a key ("api_keys: {a, b}", "tokens: [X: prod]", a set's members, a key inside a
// setting's value) and is replaced by a name of its own ("<REDACTED-1>", "<REDACTED-2>", …), so
// that a mapping's keys stay apart. A file that parses is redacted through its structure and
// written again as a valid document; a file that does not parse is redacted line by line, every
// value of it, comments whole.
//
// The other texts (journal, queue, alerts, program output) pass the pipeline's rules, then the
// secret-key set below judges every "NAME=VALUE", "name: value" and URL query parameter.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "rmm_diagnostic/settings_keys.hpp"

namespace rmm_diagnostic::redaction {

// What a redacted value becomes.
inline constexpr std::string_view kRedacted = "<REDACTED>";

// The secret key set. A key is compared in lower case with "_", "-", ".", spaces and
// brackets left out. It is secret when it is one of the exact keys, contains one of the
// words (plurals and suffixes included: "tokens", "db_password_prod", "client_secret_b64"),
// or ends with one of the endings, trailing digits aside ("smtp_pass", "redisPass",
// "deploy_key", "Ocp-Apim-Subscription-Key", "sim_pin", "ssh_key2"); unless it is one of the
// exceptions, or ends with one of the place words or public-key endings: such a key names
// where a secret is, which one, or a key that is public ("token_url", "password_file",
// "secret_name", "key_id", "token_ttl", "signing_public_key").
inline constexpr std::string_view kSecretKeyWords[] = {
    "token",     "secret",        "password",   "passwd",           "passphrase", "passcode",
    "pwd",       "credential",    "apikey",     "privatekey",       "privkey",    "bearer",
    "cookie",    "authorization", "signature",  "signingkey",       "accountkey", "encryptionkey",
    "masterkey", "authkey",       "sessionkey", "sessionid",        "sessid",     "clientkey",
    "tlskey",    "sslkey",        "hmackey",    "basicauth",        "storepass",  "keypass",
    "seed",      "jwt",           "authvalue",  "connectionstring", "creds",      "pincode"};
inline constexpr std::string_view kSecretKeyEndings[] = {"key", "keys", "pass", "pin"};
inline constexpr std::string_view kSecretExactKeys[] = {"auth", "sig", "sigs", "hmac", "psk", "pw"};
// An "nkey" is a public key (its seed is caught by "seed" and by the seed rule).
inline constexpr std::string_view kSecretKeyExceptions[] = {
    "keyid", "accesskeyid", "apikeyid", "signingkeyid", "privatekeyid", "credentialid", "nkey"};
inline constexpr std::string_view kSecretKeyPlaceWords[] = {
    "url", "uri", "endpoint", "file", "path", "dir", "name", "ttl", "type"};
inline constexpr std::string_view kPublicKeyEndings[] = {"publickey", "pubkey"};

[[nodiscard]] bool is_secret_key(std::string_view key);

// A value that the pipeline's rules replaced already, as they write it: a marker
// ("<REDACTED>", "<REDACTED-JWT>", …), maybe quoted, maybe after the authorization scheme they
// keep ("Bearer <REDACTED>"). Anything more in the value is replaced with it.
[[nodiscard]] bool already_redacted(std::string_view value);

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

// Both of the above on the text in place, the assignments first.
void redact_secret_names(std::string& text);

// Key paths of the settings read from one of the agent's own files, each written with "."
// between the keys ("telemetry.flush_interval_seconds").
using ReadableKeys = std::span<const std::string_view>;

// How the agent reads one of its own files.
struct OwnFile {
    ReadableKeys values;      // the settings: their scalars stay readable, and the keys of the
                              // mappings their paths pass through
    ReadableKeys lists = {};  // those of them read as a list: its scalar items stay too
};

// What a scalar kept readable becomes (the pipeline's rules); none: kept as it is.
using KeptText = std::function<std::string(std::string_view)>;

// The YAML text (any number of documents, each read as leniently as the agent reads its
// files: a repeated key is kept and each of its values judged) with every value replaced by
// "<REDACTED>" but the scalars at a setting's key path (and the items of a list setting),
// every key replaced by a name of its own but the top-level keys and those directly in a mapping
// a setting's path passes through (not a set's members, nothing in a list), written again one
// key a line as a valid document; the standard tags stay (a tag of the file's own is dropped,
// anchors get new names), and an empty (null) value stays empty. A node that aliases share is
// redacted wherever it stands when one of its places is not readable. What stays readable
// passes `kept`; a key that `kept` changes is numbered ("name (2)") where it would then repeat
// another key of its mapping. None when it does not parse, holds no document or nests too
// deep.
[[nodiscard]] std::optional<std::string> redact_yaml_structure(const std::string& text,
                                                               const OwnFile& file,
                                                               const KeptText& kept = {});

// The same for a JSON value: every string, number and boolean replaced by "<REDACTED>" but
// those at a setting's key path, every member name replaced but the top-level ones and those
// directly in an object a setting's path passes through.
void redact_json_structure(nlohmann::json& value, const OwnFile& file);

// The line form, for a text that does not parse: every value of every line becomes
// "<REDACTED>" (plain and quoted scalars, list items, the items of flow collections), and so
// do the names of anchors, aliases and tags other than the standard ones (a value written
// unquoted may begin with "&", "*" or "!") and the text of every comment (its "#" kept);
// indentation, list markers, brackets and block scalar headers stay. A key stays where the
// structure would keep it, read from the chain of keys that indentation (and the brackets of
// flow mappings) gives: at the top level, or directly in a mapping whose key path a setting's
// path passes through, with no list item or complex key on the way; every other key becomes a
// name of its own ("<REDACTED-1>", …). A value that goes on over the following lines takes them
// with it: block scalars and the lines indented deeper than a scalar's key, a quoted text up to
// its closing quote (to the end when it never closes), the plain values of a flow collection
// over its lines. Linear in the length of the text.
[[nodiscard]] std::string redact_value_lines(std::string_view text, const OwnFile& file);

// One of the agent's YAML files as a bundle holds it: through its structure when it parses (what
// stays readable passing `kept`), else line by line and then `kept` over the whole.
[[nodiscard]] std::string redact_own_yaml(const std::string& text, const OwnFile& file,
                                          const KeptText& kept);

}  // namespace rmm_diagnostic::redaction
