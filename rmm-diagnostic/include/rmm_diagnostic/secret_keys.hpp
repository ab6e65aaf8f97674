// The secret key set: the names under which a value is a secret, wherever a bundle's texts write
// a name ("NAME=VALUE", "name: value", a JSON member, a query parameter), and the values the
// rules have already replaced. Which texts the set judges, and how, is told by the free text's
// reader (free_text.hpp), the JSON texts' judge (redaction.hpp) and the agent's own files
// (own_files.hpp).
#pragma once

#include <string_view>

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

}  // namespace rmm_diagnostic::redaction
