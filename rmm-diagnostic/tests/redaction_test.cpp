// The redaction rules on real-looking secrets; each row is one text in, one text out.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "rmm_diagnostic/redaction.hpp"
#include "rmm_diagnostic/secret_keys.hpp"

using rmm_diagnostic::redaction::RedactionPipeline;

namespace {

const std::string kSeed55 = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567ABCDEFGHIJKLMNOPQRSTUVW";  // 55
const std::string kJwt =
    "eyJhbGciOiJFZDI1NTE5IiwidHlwIjoiSldUIn0.eyJzdWIiOiJVQUJDIiwiaWF0IjoxNzAwMDAwMDAwfQ."
    "c2lnbmF0dXJlLWJ5dGVzLWhlcmVfLQ";

struct Case {
    const char* name;
    std::string in;
    std::string out;
};

std::vector<Case> cases() {
    return {
        {"bootstrap quoted", "bootstrap_token: \"tok-123.abc\"\n",
         "bootstrap_token: \"<REDACTED>\"\n"},
        {"bootstrap env form", "BOOTSTRAP_TOKEN=tok123 next\n",
         "BOOTSTRAP_TOKEN=\"<REDACTED>\" next\n"},
        {"bootstrap hides a jwt", "bootstrap_token = " + kJwt + "\n",
         "bootstrap_token = \"<REDACTED>\"\n"},
        {"authorization bearer", "Authorization: Bearer " + kJwt + "\r\n",
         "Authorization: Bearer <REDACTED>\r\n"},
        {"bare bearer", "curl -H 'bearer   abc.def-ghi'", "curl -H 'bearer   <REDACTED>"},
        {"bearer after unicode space", "Bearer\u2003tok", "Bearer\u2003<REDACTED>"},
        {"api key header", "X-API-Key: k_live_123\n", "X-API-Key: <REDACTED>\n"},
        {"jwt json", R"({"jwt_token" :  "abc", "x": 1})", R"({"jwt_token":"<REDACTED>", "x": 1})"},
        {"jwt yaml", "agent:\n  jwt_cache: 'abc def'\n", "agent:\n  jwt_cache: \"<REDACTED>\"\n"},
        {"password yaml quoted", "db:\n    password: \"hunter2\"\n",
         "db:\n    password: \"<REDACTED>\"\n"},
        {"password yaml capitals", "PASSWORD: 'a b c'\n", "PASSWORD: \"<REDACTED>\"\n"},
        {"secret yaml bare", "  secret:s3cr3t tail\n", "  secret:\"<REDACTED>\" tail\n"},
        {"nkey seed 55", "seed=SU" + kSeed55 + " end", "seed=<REDACTED-NKEY-SEED> end"},
        {"nkey seed 54 kept", "seed=SA" + kSeed55.substr(1) + " end",
         "seed=SA" + kSeed55.substr(1) + " end"},
        {"bare jwt", "token " + kJwt + " used", "token <REDACTED-JWT> used"},
        {"aws presigned",
         "https://b.s3.amazonaws.com/k?X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Credential="
         "AKIA123%2F20260101&X-Amz-Security-Token=FQoG&X-Amz-Signature=9f8e7d\"",
         "https://b.s3.amazonaws.com/k?X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Credential="
         "<REDACTED>&X-Amz-Security-Token=<REDACTED>&X-Amz-Signature=<REDACTED>\""},
        {"storage sas", "https://a.blob.core.windows.net/c/b?sv=2022-11-02&sig=AbC%2Bd%3D&se=x",
         "https://a.blob.core.windows.net/c/b?sv=2022-11-02&sig=<REDACTED>&se=x"},
        {"storage account key",
         "DefaultEndpointsProtocol=https;AccountName=a;AccountKey=Zm9vYmFy==;EndpointSuffix=x",
         "DefaultEndpointsProtocol=https;AccountName=a;AccountKey=<REDACTED>;EndpointSuffix=x"},
        {"gcs signature", "?X-Goog-Algorithm=GOOG4&X-Goog-Signature=a1b2c3&y=2",
         "?X-Goog-Algorithm=GOOG4&X-Goog-Signature=<REDACTED>&y=2"},
        {"json password", R"({"user":"a","password": "p@ss\u00e9"})",
         R"({"user":"a","password": "<REDACTED>"})"},
        {"aws secret env", "AWS_SECRET_ACCESS_KEY=wJalrXUtnFEMI/K7MDENG\n",
         "AWS_SECRET_ACCESS_KEY=<REDACTED>\n"},
        {"basic auth", "Authorization: Basic dXNlcjpwYXNz\n", "Authorization: Basic <REDACTED>\n"},
        {"url userinfo", "mysql://backup:pa55w0rd@db.internal:3306/x",
         "mysql://backup:<REDACTED>@db.internal:3306/x"},
        // The keys written quoted, as JSON (or YAML written as JSON) has them.
        {"json bootstrap", R"({"bootstrap_token": "tok-1", "x": 1})",
         R"({"bootstrap_token": "<REDACTED>", "x": 1})"},
        {"json bootstrap escaped quote", R"({"BOOTSTRAP_TOKEN":"a\"b\\","y":2})",
         R"({"BOOTSTRAP_TOKEN":"<REDACTED>","y":2})"},
        {"yaml quoted key bare value", "'bootstrap_token': tok-2\n\"password\": hunter2\n",
         "'bootstrap_token': \"<REDACTED>\"\n\"password\": \"<REDACTED>\"\n"},
        {"json api key", R"({"X-API-Key": "k_live_1"})", R"({"X-API-Key": "<REDACTED>"})"},
        {"json aws secret", R"({"aws_secret_access_key":"wJalr/K7","region":"eu"})",
         R"({"aws_secret_access_key":"<REDACTED>","region":"eu"})"},
        {"json number secret", R"({"secret": 12345})", R"({"secret": "<REDACTED>"})"},
        {"json account key", R"({"AccountKey": "Zm9v=="})", R"({"AccountKey": "<REDACTED>"})"},
        {"json jwt single quotes", "{'jwt': 'opaque', 'JWT': 'kept as its rule keeps it'}",
         "{'jwt': \"<REDACTED>\", 'JWT': 'kept as its rule keeps it'}"},
        {"json presigned parts", R"({"X-Amz-Signature": "9f8e", "sig": "AbC"})",
         R"({"X-Amz-Signature": "<REDACTED>", "sig": "<REDACTED>"})"},
        {"json basic auth", R"({"Authorization": "Basic dXNlcjpwYXNz"})",
         R"({"Authorization": "Basic <REDACTED>"})"},
        {"json unknown key kept", R"({"secret_hint": "none", "jwt_issuer": "cp"})",
         R"({"secret_hint": "none", "jwt_issuer": "cp"})"},
        // Configuration keys that hold secrets, as YAML and as JSON.
        {"yaml api token", "control_plane:\n  api_token: vat_live_8f3k2\n  url: https://cp\n",
         "control_plane:\n  api_token: \"<REDACTED>\"\n  url: https://cp\n"},
        {"yaml secret key with spaces", "backup:\n  secret_key: my long pass phrase # old\n",
         "backup:\n  secret_key: \"<REDACTED>\"\n"},
        {"yaml quoted values and list item",
         "- client_secret: \"a\\\"b\"\n- apiKey: 'k1'\n  private_key: x\n",
         "- client_secret: \"<REDACTED>\"\n- apiKey: \"<REDACTED>\"\n  private_key: "
         "\"<REDACTED>\"\n"},
        {"yaml nested mapping and look-alikes kept",
         "secret_key:\n  file: /etc/k\ntoken_ttl: 300\nmax_tokens: 5\n",
         "secret_key:\n  file: /etc/k\ntoken_ttl: 300\nmax_tokens: 5\n"},
        {"json api token and secret key",
         R"({"api_token": "vat_live_8f3k2", "secretKey": "sk-1", "accessToken": 42, "ttl": 5})",
         R"({"api_token": "<REDACTED>", "secretKey": "<REDACTED>", "accessToken": "<REDACTED>", "ttl": 5})"},
        // Private keys wherever they stand, other authorization schemes, cookies, connection
        // strings, and the further secret keys of configuration files.
        {"pem block",
         "x -----BEGIN RSA PRIVATE KEY-----\nMIIBOgIBAAJB\n-----END RSA PRIVATE KEY----- y",
         "x <REDACTED-PRIVATE-KEY> y"},
        {"pem never ended", "k: \"-----BEGIN PRIVATE KEY-----\\nMIIBOgIBAAJB",
         "k: \"<REDACTED-PRIVATE-KEY>"},
        {"authorization token", "Authorization: Token abc def\n",
         "Authorization: Token <REDACTED>\n"},
        {"cookies", "Cookie: a=1; b=2\nSet-Cookie: sid=x; HttpOnly\n",
         "Cookie: <REDACTED>\nSet-Cookie: <REDACTED>\n"},
        {"connection string", "Server=db;User Id=u;Password=p@ss word;Database=x",
         "Server=db;User Id=u;Password=<REDACTED>;Database=x"},
        {"yaml quote escape", "client_secret: 'it''s x'\n  password: 'a''b c'\n",
         "client_secret: \"<REDACTED>\"\n  password: \"<REDACTED>\"\n"},
        {"yaml further keys", "passphrase: a b\nsigning_key: k\npwd: p\ncredentials: c\n",
         "passphrase: \"<REDACTED>\"\nsigning_key: \"<REDACTED>\"\npwd: \"<REDACTED>\"\n"
         "credentials: \"<REDACTED>\"\n"},
        {"json secret object kept for its keys", R"({"Secret_Key": {"api_token": "t"}})",
         R"({"Secret_Key": {"api_token": "<REDACTED>"}})"},
        // Query parameters named by a secret key, wherever a URL stands.
        {"secret query parameters",
         "GET /cb?code=1&access_token=at-1&token_type=bearer&state=s HTTP/1.1\n"
         "curl https://h/x?api%5Fkey=k-2#frag 'https://h/y?password=p-3&x=1'\n",
         "GET /cb?code=1&access_token=<REDACTED>&token_type=bearer&state=s HTTP/1.1\n"
         "curl https://h/x?api%5Fkey=<REDACTED>#frag 'https://h/y?password=<REDACTED>&x=1'\n"},
    };
}

}  // namespace

TEST(Redaction, RealLookingSecrets) {
    auto p = RedactionPipeline::default_pipeline();
    ASSERT_TRUE(p) << p.error().to_string();
    for (const auto& c : cases()) EXPECT_EQ(p->apply(c.in), c.out) << c.name;
}

TEST(Redaction, TextWithoutSecretsIsUnchangedByteForByte) {
    auto p = RedactionPipeline::default_pipeline();
    ASSERT_TRUE(p);
    const std::string text =
        "Dec 14 10:00:01 host veltrane-agent-server[42]: nats.connected url=wss://relay/nats\n"
        "\tcaf\u00e9 \u2003 password_hint = none; bearer-less line; S3 bucket SUMMARY\n"
        "eyJ-not-a-jwt and sig= outside a query, http://host/path?x=1\r\n";
    EXPECT_EQ(p->apply(text), text);
}

TEST(Redaction, IllFormedBytesAreReplacedThenRedacted) {
    auto p = RedactionPipeline::default_pipeline();
    ASSERT_TRUE(p);
    const std::string in = std::string("\xff\xfe password: hunter2\n", 21);
    EXPECT_EQ(p->apply(in), "\xEF\xBF\xBD\xEF\xBF\xBD password: hunter2\n");
    const std::string yaml = std::string("a: \xff\npassword: hunter2\n");
    EXPECT_EQ(p->apply(yaml), "a: \xEF\xBF\xBD\npassword: \"<REDACTED>\"\n");
}

TEST(Redaction, WhiteSpaceClassIsUnicode) {
    EXPECT_EQ(rmm_diagnostic::redaction::engine_pattern(R"(a\sb[^&\s"]\S)").find("\\s"),
              std::string::npos);
    auto bad = RedactionPipeline::make_rule("bad", "(unclosed", "$1");
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().to_string().starts_with("Redaction regex: "));
}

// The line form for a file that does not parse: a secret key's value ends where its form
// ends, and what follows it stays.
TEST(SecretLines, EachValueEndsWhereItsFormEnds) {
    using rmm_diagnostic::redaction::redact_secret_lines;
    struct Row {
        const char* name;
        std::string in;
        std::string out;
    };
    const std::vector<Row> rows = {
        {"block scalar then a sibling", "a:\n  secret_key: |\n    l1\n\n    l2\n  url: u\n",
         "a:\n  secret_key: \"<REDACTED>\"\n  url: u\n"},
        {"next line", "api_token:\n  t1\nnext: 1\n", "api_token: \"<REDACTED>\"\nnext: 1\n"},
        {"list at the key's indentation", "secrets:\n- s1\n- s2\nafter: x\n",
         "secrets: \"<REDACTED>\"\nafter: x\n"},
        {"flow over two lines", "auth: {api_token: t,\n  mode: m}\nkept: k\n",
         "auth: \"<REDACTED>\"\nkept: k\n"},
        {"quoted key in a json line", "{\"password\": \"p\", \"user\": \"u\"}\n",
         "{\"password\": \"<REDACTED>\", \"user\": \"u\"}\n"},
        {"escaped single quote", "- pwd: 'a''b' # note\n- name: n\n",
         "- pwd: \"<REDACTED>\"\n- name: n\n"},
        {"not a key", "url: http://a:b@c\nsecretive text\n", "url: http://a:b@c\nsecretive text\n"},
        {"no final line feed", "token: t", "token: \"<REDACTED>\""},
        // Every pair on a line, not only the first; comments; JSON's escaped keys.
        {"secret after another key in a flow mapping", "svc: {user: x, api_token: t, port: 1}\n",
         "svc: {user: x, api_token: \"<REDACTED>\", port: 1}\n"},
        {"list of mappings", "targets: [a, {password: p}, {name: n}]\n",
         "targets: [a, {password: \"<REDACTED>\"}, {name: n}]\n"},
        {"flow value on the next line", "svc: {user: x,\n  token:\n    t2, port: 1}\n",
         "svc: {user: x,\n  token: \"<REDACTED>\", port: 1}\n"},
        {"a value commented out over several lines",
         "# tokens:\n#   - t1\n#   - t2\n# url: u\nport: 1\n",
         "# tokens: \"<REDACTED>\"\n# url: u\nport: 1\n"},
        {"ini in a block literal", "conf: |\n  [auth]\n  token = abc def\n  user=u\n",
         "conf: |\n  [auth]\n  token = <REDACTED>\n  user=u\n"},
        {"comments", "# api_token: t\nport: 1 # was password: p\r\n",
         "# api_token: \"<REDACTED>\"\nport: 1 # was password: \"<REDACTED>\"\r\n"},
        {"json escaped key and nested member",
         "{\"api\\u005ftoken\": \"t\", \"a\": {\"b\": {\"secret\": \"s\"}}}\n",
         "{\"api\\u005ftoken\": \"<REDACTED>\", \"a\": {\"b\": {\"secret\": \"<REDACTED>\"}}}\n"},
        // An unquoted value runs to a blank: a bracket after it goes with it.
        {"assignments", "env: [A=1, API_TOKEN=t]\ncmd: run --password='p q' -v\n",
         "env: [A=1, API_TOKEN=<REDACTED>\ncmd: run --password=<REDACTED> -v\n"},
        {"a flow never closed, then a block list", "a: [1, 2\nsecrets:\n- s1\n- s2\nb: 3\n",
         "a: [1, 2\nsecrets: \"<REDACTED>\"\nb: 3\n"},
        {"a quote in a plain value", "note: it's\npassword: p\n",
         "note: it's\npassword: \"<REDACTED>\"\n"},
    };
    for (const auto& r : rows) EXPECT_EQ(redact_secret_lines(r.in), r.out) << r.name;
    for (const char* key :
         {"api_token", "Client-Secret", "db.password", "PRIVATE_KEY", "sig", "Auth"})
        EXPECT_TRUE(rmm_diagnostic::redaction::is_secret_key(key)) << key;
    for (const char* key : {"token_ttl", "accessKey", "url", "keys_dir", "author"})
        EXPECT_FALSE(rmm_diagnostic::redaction::is_secret_key(key)) << key;
}

// The key set: a secret word anywhere in the key, the exact short keys, and the names of a
// secret's place or id kept; no key of the agent's own configuration, policy and identity
// files is hidden.
TEST(SecretKeys, WordsAnywhereExactKeysAndPlaceNames) {
    using rmm_diagnostic::redaction::is_secret_key;
    const auto words = [](std::string_view text) {
        std::vector<std::string> out;
        for (std::size_t at = 0; at < text.size();) {
            const std::size_t end = std::min(text.find(' ', at), text.size());
            if (end > at) out.emplace_back(text.substr(at, end - at));
            at = end + 1;
        }
        return out;
    };
    for (const auto& key : words(
             "tokens api_tokens private_keys db_password_prod password2 client_secret_b64 tls_key "
             "ssl_key bearer Bearer-Token key keys pass auth sig API_TOKEN access_token secret_id "
             "X-Amz-Credential session_cookie proxy_authorization webhook_signature nkey_seed "
             "db_pwd keystore_pass auth[token] hmac psk jwt_cache seed creds pw"))
        EXPECT_TRUE(is_secret_key(key)) << key;
    for (const auto& key :
         words("token_url token_endpoint key_id access_key_id api_key_id secret_name password_file "
               "tls_key_path secrets_dir token_ttl token_type accessKey author bypass passthrough "
               "monkey keys_dir url signing_public_key public_key nkey"))
        EXPECT_FALSE(is_secret_key(key)) << key;
    // The keys of the agent's own files: config.yaml, policy.yaml, identity.json.
    for (const auto& key : words(
             "log_level telemetry flush_interval_seconds cache_retention_days batch_size "
             "request_timeout_seconds cache_path heartbeat light_interval_seconds "
             "full_interval_seconds extended_interval_seconds execution default_user allow_root "
             "allow_user_switch cgroup_limits memory_max_mb cpu_max_pct pids_max time_max_seconds "
             "shells bash sh pwsh enabled path env_clear env_whitelist agent_id tenant_id "
             "client_id asset_id credential_id server enrolled_at agent_variant signing_key_id "
             "hostname hardware_uuid"))
        EXPECT_FALSE(is_secret_key(key)) << key;
}
