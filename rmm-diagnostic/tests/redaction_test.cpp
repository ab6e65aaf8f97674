// The redaction rules on real-looking secrets; each row is one text in, one text out.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "rmm_diagnostic/own_files.hpp"
#include "rmm_diagnostic/redaction.hpp"
#include "rmm_diagnostic/secret_keys.hpp"
#include "rmm_diagnostic/settings_keys.hpp"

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
        {"nkey seed 55", "nkey=SU" + kSeed55 + " end", "nkey=<REDACTED-NKEY-SEED> end"},
        {"nkey seed 54 kept", "nkey=SA" + kSeed55.substr(1) + " end",
         "nkey=SA" + kSeed55.substr(1) + " end"},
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
        // The rule of record keeps the key's case; the key set then takes any case.
        {"json jwt single quotes", "{'jwt': 'opaque', 'JWT': 'any case'}",
         "{'jwt': \"<REDACTED>\", 'JWT': '<REDACTED>'}"},
        {"json presigned parts", R"({"X-Amz-Signature": "9f8e", "sig": "AbC"})",
         R"({"X-Amz-Signature": "<REDACTED>", "sig": "<REDACTED>"})"},
        {"json basic auth", R"({"Authorization": "Basic dXNlcjpwYXNz"})",
         R"({"Authorization": "Basic <REDACTED>"})"},
        {"json place names kept", R"({"secret_name": "none", "jwt_issuer_url": "cp"})",
         R"({"secret_name": "none", "jwt_issuer_url": "cp"})"},
        // Configuration keys that hold secrets, as YAML and as JSON.
        {"yaml api token", "control_plane:\n  api_token: vat_live_8f3k2\n  url: https://cp\n",
         "control_plane:\n  api_token: \"<REDACTED>\"\n  url: https://cp\n"},
        {"yaml secret key with spaces", "backup:\n  secret_key: my long pass phrase # old\n",
         "backup:\n  secret_key: \"<REDACTED>\"\n"},
        {"yaml quoted values and list item",
         "- client_secret: \"a\\\"b\"\n- apiKey: 'k1'\n  private_key: x\n",
         "- client_secret: \"<REDACTED>\"\n- apiKey: \"<REDACTED>\"\n  private_key: "
         "\"<REDACTED>\"\n"},
        {"yaml nested mapping and place names kept, a word anywhere not",
         "secret_key:\n  file: /etc/k\ntoken_ttl: 300\nmax_tokens: 5\n",
         "secret_key:\n  file: /etc/k\ntoken_ttl: 300\nmax_tokens: <REDACTED>\n"},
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
        {"json secret object replaced whole", R"({"Secret_Key": {"api_token": "t", "n": 1}})",
         R"({"Secret_Key": "<REDACTED>"})"},
        // Query parameters named by a secret key, wherever a URL stands.
        {"secret query parameters",
         "GET /cb?code=1&access_token=at-1&token_type=bearer&state=s HTTP/1.1\n"
         "curl https://h/x?api%5Fkey=k-2#frag 'https://h/y?password=p-3&x=1'\n",
         "GET /cb?code=1&access_token=<REDACTED>&token_type=bearer&state=s HTTP/1.1\n"
         "curl https://h/x?api%5Fkey=<REDACTED>#frag 'https://h/y?password=<REDACTED>&x=1'\n"},
        // Every pair whose name is in the key set, wherever it stands in a line: the names
        // ending in "pass", "key" and "pin", passcodes and session ids among them.
        {"environment and options",
         "start SMTP_PASS=s-1 redisPass=s-2 --ldap-bind-pass=s-3 SSH_KEY=s-4 APP_KEY=s-5 "
         "deploy_key=s-6 license_key=s-7 preshared_key=s-8 subscription_key=s-9 passcode=s-10 "
         "PIN=1234 session_id=s-12 API_TOKEN=s-13 key_id=kid-1 signing_public_key=pub-1\n",
         "start SMTP_PASS=<REDACTED> redisPass=<REDACTED> --ldap-bind-pass=<REDACTED> "
         "SSH_KEY=<REDACTED> APP_KEY=<REDACTED> deploy_key=<REDACTED> license_key=<REDACTED> "
         "preshared_key=<REDACTED> subscription_key=<REDACTED> passcode=<REDACTED> "
         "PIN=<REDACTED> session_id=<REDACTED> API_TOKEN=<REDACTED> key_id=kid-1 "
         "signing_public_key=pub-1\n"},
        {"name: value anywhere in a line",
         "Dec 14 host app[7]: smtp_pass: s-1 (retrying)\nOcp-Apim-Subscription-Key: s-2\r\n"
         "  - ssh_key: 's-3'\nmsg api_token: s-4\nat 10:00: key_id: kid-2\n"
         "a password:s-5 b\nc token : s-6\nhttps://h/x std::pin\n",
         "Dec 14 host app[7]: smtp_pass: <REDACTED>\nOcp-Apim-Subscription-Key: <REDACTED>\r\n"
         "  - ssh_key: '<REDACTED>'\nmsg api_token: <REDACTED>\nat 10:00: key_id: kid-2\n"
         "a password:<REDACTED>\nc token : <REDACTED>\nhttps://h/x std::pin\n"},
        {"json names",
         R"({"session_id":"s-1","pin":4821,"deploy_key":["s-2","s-3"],"x":1,"key_id":"kid-3"})",
         R"({"session_id":"<REDACTED>","pin":"<REDACTED>","deploy_key":"<REDACTED>","x":1,)"
         R"("key_id":"kid-3"})"},
        {"url userinfo without a user name", "redis://:s3cr3t@cache:6379/0 amqp://guest:pw@mq",
         "redis://:<REDACTED>@cache:6379/0 amqp://guest:<REDACTED>@mq"},
    };
}

}  // namespace

TEST(Redaction, RealLookingSecrets) {
    auto p = RedactionPipeline::default_pipeline();
    ASSERT_TRUE(p) << p.error().to_string();
    for (const auto& c : cases()) EXPECT_EQ(p->apply(c.in), c.out) << c.name;
}

// A JSON text (a whole text, or a line from its first brace) is judged as JSON: it stays JSON,
// a member named by a secret key loses its value whatever its kind, string values pass the
// rules and the NAME=VALUE and URL forms, and a "label: text" inside a string is prose.
TEST(Redaction, JsonTextsStayJsonAndOnlyTheirSecretsGo) {
    auto p = RedactionPipeline::default_pipeline();
    ASSERT_TRUE(p);
    const std::string prefix = "2026-12-16T10:00:00+0000 host veltrane-agent-server[42]: ";
    const std::vector<Case> rows = {
        {"an error chain stays whole",
         prefix +
             R"j({"fields":{"event":"x","error":"read creds: No such file (os error 2)"},)j"
             R"j("target":"t"})j" +
             "\n",
         prefix +
             R"j({"fields":{"event":"x","error":"read creds: No such file (os error 2)"},)j"
             R"j("target":"t"})j" +
             "\n"},
        {"a secret-named member of every kind",
         R"j({"key":"k","pin":12,"creds":{"a":1},"tokens":["t"],"ok":true,"token":null})j",
         R"j({"key":"<REDACTED>","pin":"<REDACTED>","creds":"<REDACTED>","tokens":"<REDACTED>",)j"
         R"j("ok":true,"token":"<REDACTED>"})j"},
        {"rules inside a string end with it",
         R"j({"h":"Authorization: Bearer abc","c":"Cookie: a=1","n":1})j",
         R"j({"h":"Authorization: Bearer <REDACTED>","c":"Cookie: <REDACTED>","n":1})j"},
        {"assignments and urls inside a string",
         R"j({"cmd":"curl -d token=abc https://u:pw@h/x https://tok@github.com/o/r.git"})j",
         R"j({"cmd":"curl -d token=<REDACTED> https://u:<REDACTED>@h/x )j"
         R"j(https://<REDACTED>@github.com/o/r.git"})j"},
        {"a string holding JSON", R"j({"body":"{\"password\":\"p\",\"n\":2}"})j",
         R"j({"body":"{\"password\":\"<REDACTED>\",\"n\":2}"})j"},
        {"a pair alone in a string, and prose",
         R"j({"note":"ldap_bind_pass: X","why":"token: expired at noon"})j",
         R"j({"note":"ldap_bind_pass: <REDACTED>","why":"token: expired at noon"})j"},
        {"escapes kept where nothing changed, written anew where something did",
         R"j({"a":"caf\u00e9 \"q\"","b":"x\ny token=t"})j",
         R"j({"a":"caf\u00e9 \"q\"","b":"x\ny token=<REDACTED>"})j"},
        {"free text around JSON lines keeps the pair rule",
         "password: \"p w\" ok\n" + prefix + R"j({"x":"login failed: password: wrong"})j" +
             "\r\nsmtp_pass: s\n",
         "password: \"<REDACTED>\" ok\n" + prefix + R"j({"x":"login failed: password: wrong"})j" +
             "\r\nsmtp_pass: <REDACTED>\n"},
        {"a brace that is not JSON", "{not json} token: t\n", "{not json} token: <REDACTED>\n"},
        {"a token alone in a url's user-info, and git's own user",
         "https://ghp_tok@github.com/o/r.git ws://t@h git://t@h ssh://git@h git@github.com:o/r",
         "https://<REDACTED>@github.com/o/r.git ws://<REDACTED>@h git://<REDACTED>@h ssh://git@h "
         "git@github.com:o/r"},
    };
    for (const auto& r : rows) {
        const std::string out = p->apply(r.in);
        EXPECT_EQ(out, r.out) << r.name;
    }
}

// What the rules take when they run over the whole text stays taken where a text holds JSON:
// a member's name passes the rules as a value does (a changed name numbered where it would
// repeat one of its object); a JSON text that is the value of a secret label goes whole; a
// private-key block goes whole wherever its lines stand; a quoted value left open closes at a
// JSON text's first double quote, as over the whole text (not at a single quote inside one). A
// JSON string's start is not a line's start.
TEST(Redaction, NamesLabelsAndKeyBlocksGoAsOverTheWholeText) {
    auto p = RedactionPipeline::default_pipeline();
    ASSERT_TRUE(p);
    const std::string prefix = "2026-12-16T10:00:00+0000 host veltrane-agent-server[42]: ";
    const std::string seed = "SU" + kSeed55;
    const std::vector<Case> rows = {
        {"a token or a seed as a name, numbered apart from a name it would repeat",
         prefix + R"j({"c":{")j" + kJwt + R"j(":{"a":1},")j" + seed +
             R"j(":2,"<REDACTED-JWT>":3}})j" + "\n",
         prefix +
             R"j({"c":{"<REDACTED-JWT> (2)":{"a":1},"<REDACTED-NKEY-SEED>":2,)j"
             R"j("<REDACTED-JWT>":"<REDACTED>"}})j" +
             "\n"},
        {"a url's password, assignments and a header as names",
         R"j({"remotes":{"https://u:pw-1@h/x":1},"env":{"API_TOKEN=a-2":true,"API_TOKEN=a-3":false},)j"
         R"j("hdr":{"X-API-Key: k-4":1}})j",
         R"j({"remotes":{"https://u:<REDACTED>@h/x":1},"env":{"API_TOKEN=<REDACTED>":"<REDACTED>",)j"
         R"j("API_TOKEN=<REDACTED> (2)":"<REDACTED>"},"hdr":{"X-API-Key: <REDACTED>":"<REDACTED>"}})j"},
        {"a JSON text after a secret label, behind journalctl's prefix or alone",
         prefix + "bootstrap_token: {\"v\":\"b-1\"}\n" + prefix + "password: {\"v\":\"p-2\"}\n" +
             "X-API-Key: {\"k\":\"k-3\"}\napi_token: {\"a\": \"t-4\", \"b\": 2}\n" +
             "smtp_pass: {\"x\":\"s-5\"}\nclient_secret=[{\"s\":\"c-6\"}]\n" +
             "curl -H Bearer\n{\"t\":\"b-7\"}\nnote: {\"x\":\"kept\"}\n",
         prefix + "bootstrap_token: \"<REDACTED>\"\n" + prefix + "password: <REDACTED>\n" +
             "X-API-Key: <REDACTED>\napi_token: \"<REDACTED>\"\nsmtp_pass: <REDACTED>\n" +
             "client_secret=<REDACTED>\ncurl -H Bearer\n<REDACTED>\n" + "note: {\"x\":\"kept\"}\n"},
        {"a key block around a JSON line, and blocks inside JSON strings",
         "-----BEGIN RSA PRIVATE KEY-----\nMIIab\n{\"event\":\"x\"}\nMIIcd\n"
         "-----END RSA PRIVATE KEY-----\nafter\n"
         R"j({"k":"-----BEGIN PRIVATE KEY-----\nMII\n-----END PRIVATE KEY-----","n":1})j"
         "\n"
         R"j({"k":"-----BEGIN PRIVATE KEY-----\nMII","n":2})j"
         "\n",
         "<REDACTED-PRIVATE-KEY>\nafter\n"
         R"j({"k":"<REDACTED-PRIVATE-KEY>","n":1})j"
         "\n"
         R"j({"k":"<REDACTED-PRIVATE-KEY>","n":2})j"
         "\n"},
        {"a key block ending inside a record takes that record, not the ones after",
         "-----BEGIN RSA PRIVATE KEY-----\nMIIab\n"
         R"j({"k":"-----END RSA PRIVATE KEY-----"})j"
         "\n"
         R"j({"n":1})j"
         "\n",
         "<REDACTED-PRIVATE-KEY>\n"
         R"j({"n":1})j"
         "\n"},
        {"a quoted value left open closes where it would over the whole text",
         "password: \"p-1\nfree p-2\n{\"x\":1}\nafter\nsecret: 's-3\n{\"y\":\"it's\"}\n",
         "password: \"<REDACTED>\"\nafter\nsecret: \"<REDACTED>\"\n"},
        {"a string's start is not a line's start; one pair alone is still a pair",
         R"j({"error":"jwt: no token provider","m":"password: authentication failed for user bob",)j"
         R"j("note":"password: p-1","l":"x\npassword: p-2"})j",
         R"j({"error":"jwt: no token provider","m":"password: authentication failed for user bob",)j"
         R"j("note":"password: <REDACTED>","l":"x\npassword: \"<REDACTED>\""})j"},
        {"an array behind a prefix that holds a bracket", prefix + "[1,\"token=t-1\"]\n",
         prefix + "[1,\"token=<REDACTED>\"]\n"},
    };
    for (const auto& r : rows) EXPECT_EQ(p->apply(r.in), r.out) << r.name;
}

// The rules of record run over the raw text first, and what they take there stays taken: a
// value runs on through a JSON string's escapes as they are written; a quote left open closes
// where it closes in the raw text, inside a JSON text too (which then goes whole), and the lines
// after it are judged as the rules judge them; characters of the private-use blocks in a text
// change none of this. A key-set name follows any white space and its value ends at any, as the
// rules' white space is Unicode's; a key-set label at the end of its line takes the JSON text
// that begins the next one, as a rule's label does.
TEST(Redaction, WhatTheRulesTakeOverTheRawTextStaysTaken) {
    auto p = RedactionPipeline::default_pipeline();
    ASSERT_TRUE(p);
    std::string every_block;
    for (char32_t block = 0; block < 100; ++block) {
        const char32_t c = 0xE000 + 64 * block;
        every_block += static_cast<char>(0xE0 | (c >> 12));
        every_block += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        every_block += static_cast<char>(0x80 | (c & 0x3F));
    }
    const std::vector<Case> rows = {
        {"a value runs on through the escapes after it",
         R"j({"m":"Bearer r\nMK1","k":"X-API-Key: A\tMK2","v":"X-Amz-Signature=S\u0026MK3",)j"
         R"j("b":"bootstrap_token=A\nMK4","c":"Bearer r\u00a0MK5 tail","n":1})j",
         R"j({"m":"Bearer <REDACTED>","k":"X-API-Key: <REDACTED>","v":"X-Amz-Signature=<REDACTED>",)j"
         R"j("b":"bootstrap_token=\"<REDACTED>\"","c":"Bearer <REDACTED> tail","n":1})j"},
        {"a double quote left open after a JSON text a rule took",
         "jwt:\"Bearer {\"\": \"\",\"\":true}\nsecret:\"MK2\n",
         "jwt: \"<REDACTED>\"\nsecret:\"<REDACTED>\"\n"},
        {"the same, in a JSON member's form",
         "\"jwt\":\"Bearer {\"\":\"\",\"\": \"\",\"\":7}\n\"jwt\":\"MK3\"\n"
         "x \"jwt\":\"X-API-Key: {\"a\": \"b\"}\n\"jwt\":\"MK4\"\n",
         "\"jwt\":\"<REDACTED>\"\n\"jwt\":\"<REDACTED>\"\nx \"jwt\":\"<REDACTED>\"\n"
         "\"jwt\":\"<REDACTED>\"\n"},
        {"a single quote left open before a JSON text that holds one",
         "secret:'[\"'\"]\nsecret:'PW5\nbootstrap_token='{\"\":\"'\"}\nBOotStrAp_ToKEn='MK6\n",
         "secret:\"<REDACTED>\"\nsecret:\"<REDACTED>\"\nbootstrap_token=\"<REDACTED>\"\n"
         "BOotStrAp_ToKEn=\"<REDACTED>\"\n"},
        {"a character of every private-use block in the text",
         every_block + "\nbootstrap_token: {\"v\": \"X\", \"w\": 1}\n",
         every_block + "\nbootstrap_token: \"<REDACTED>\"\n"},
        {"a key-set name after any white space, its value ending at any",
         "x\fAPI_TOKEN=MK1\u2028smtp_pass: MK2\nok\u3000API_TOKEN=MK3\u00a0tail\vx\u0085smtp_pass: "
         "MK4\n",
         "x\fAPI_TOKEN=<REDACTED>\u2028smtp_pass: "
         "<REDACTED>\nok\u3000API_TOKEN=<REDACTED>\u00a0tail"
         "\vx\u0085smtp_pass: <REDACTED>\n"},
        {"a key-set label at the end of the line before a JSON text",
         "api_token:\n{\"k\":\"MK1\"}\napi_token=\n\n{\"k\":\"MK2\"}\nclient_secret:\r\n"
         "{\"k\":\"MK3\"}\r\nnote:\n{\"k\":\"kept\"}\n",
         "api_token:\n<REDACTED>\napi_token=\n\n<REDACTED>\nclient_secret:\r\n<REDACTED>\r\n"
         "note:\n{\"k\":\"kept\"}\n"},
    };
    for (const auto& r : rows) EXPECT_EQ(p->apply(r.in), r.out) << r.name;
}

// A JSON string the rules of record changed over the raw text is judged as any string is, over its
// decoded text (a quote written as an escape is a quote, a line break written as one starts a
// line, a letter written as an escape is that letter), and loses besides what they removed of it
// over the raw text: a run of that right after what the judging wrote goes with it, another
// becomes "<REDACTED>". What a replacement writes (a label, quotes, a marker) stands as written,
// so a later secret is still found where an earlier one's value ended; the label a replacement of
// the raw text writes again is the string's own, and stays where the decoded text's rule does not
// match (a value that decodes to a blank); a JSON text held in the string stays JSON where the raw
// text's matches removed nothing of its structure.
TEST(Redaction, AChangedStringIsJudgedOverItsDecodedTextAndLosesWhatTheRawRulesTook) {
    auto p = RedactionPipeline::default_pipeline();
    ASSERT_TRUE(p);
    const std::vector<Case> rows = {
        {"a quoted value written with escaped quotes", R"j({"m":"bootstrap_token=\"p MK1\""})j",
         R"j({"m":"bootstrap_token=\"<REDACTED>\""})j"},
        {"a quoted value written with \u0027 and \u0022, text after it kept",
         R"j({"a":"bootstrap_token: \u0027MK3 MK4\u0027 x","b":"bootstrap_token: \u0022MK5 MK6\u0022 y"})j",
         R"j({"a":"bootstrap_token: \"<REDACTED>\" x","b":"bootstrap_token: \"<REDACTED>\" y"})j"},
        {"in a member's name, the member's value going as a secret one's",
         R"j({"bootstrap_token=\"k MK1\"":1,"n":2})j",
         R"j({"bootstrap_token=\"<REDACTED>\"":"<REDACTED>","n":2})j"},
        {"a line's value after a line break the raw text's match ran through",
         R"j({"m":"Bearer t\npassword: MK2","n":1})j",
         R"j({"m":"Bearer <REDACTED>password: \"<REDACTED>\"","n":1})j"},
        {"indented lines after it, a CR LF, a break written as \u000a",
         R"j({"a":"Bearer x\n  password: MK1","b":"X-API-Key: k1\r\n  password: MK2",)j"
         R"j("c":"Bearer z\u000a password: MK3"})j",
         R"j({"a":"Bearer <REDACTED>  password: \"<REDACTED>\"",)j"
         R"j("b":"X-API-Key: <REDACTED>  password: \"<REDACTED>\"",)j"
         R"j("c":"Bearer <REDACTED> password: \"<REDACTED>\""})j"},
        {"a logged YAML block, the raw match taking one of its breaks",
         R"j({"msg":"config: |\n  bootstrap_token: abc\n  password: MK6\n  secret: MK7"})j",
         R"j({"msg":"config: |\n  bootstrap_token: \"<REDACTED>\"  password: \"<REDACTED>\"\n  secret: \"<REDACTED>\""})j"},
        {"a quoted value after the break, its quotes kept in pairs",
         R"j({"m":"Bearer z\npassword: \"MK1 MK2\" tail"})j",
         R"j({"m":"Bearer <REDACTED>password: \"<REDACTED>\" tail"})j"},
        {"in a journal record beside a lone surrogate escape",
         "journal: {\"seq\":\"J1\",\"m\":\"bootstrap_token=\\\"p MK1\\\" "
         "tail\",\"n\":\"\\udcff\"}\n",
         "journal: {\"seq\":\"J1\",\"m\":\"bootstrap_token=\\\"<REDACTED>\\\" "
         "tail\",\"n\":\"\\udcff\"}\n"},
        {"a value the decoded text's rule takes apart from the raw match",
         R"j({"m":"a eyJa.b.c then\npassword: MK3"})j",
         R"j({"m":"a <REDACTED-JWT> then\npassword: \"<REDACTED>\""})j"},
        {"a member written in a string, a second one after the first's closing quote",
         R"j({"a":"\"jwt\":\"eyJa.b.c\", \"jwt\":\"MK1\"","b":"\"jwt\":\"eyJa.b.c\" \"jwt\":\"MK2\"",)j"
         R"j("c":"\"jwt\":\"eyJa.b.c\" x\npassword: \"MK3 MK4\""})j",
         R"j({"a":"\"jwt\":\"<REDACTED>\", \"jwt\":\"<REDACTED>\"","b":"\"jwt\":\"<REDACTED>\" \"jwt\":\"<REDACTED>\"",)j"
         R"j("c":"\"jwt\":\"<REDACTED>\" x\npassword: \"<REDACTED>\""})j"},
        {"a label written with an escaped letter after a token",
         R"j({"a":"eyJa.b.c\u0058-API-Key: MK1","b":"eyJa.b.c\u0042earer MK2",)j"
         R"j("c":"eyJa.b.c\u0065yJa.b.MK3","d":"SU)j" +
             kSeed55 + R"j(\u0058-API-Key: MK4"})j",
         R"j({"a":"<REDACTED-JWT>: <REDACTED>","b":"<REDACTED-JWT> <REDACTED>","c":"<REDACTED-JWT>",)j"
         R"j("d":"<REDACTED-NKEY-SEED>-API-Key: <REDACTED>"})j"},
        {"a label the raw text's match wrote again, its value decoding to a blank",
         R"j({"a":"Bearer \u0020","b":"X-API-Key: \t","c":"{\"u\": \"Bearer \\u0020 \", \"n\": 1}"})j",
         R"j({"a":"Bearer <REDACTED>","b":"X-API-Key: <REDACTED>","c":"{\"u\": \"Bearer <REDACTED> \", \"n\": 1}"})j"},
    };
    for (const auto& r : rows) EXPECT_EQ(p->apply(r.in), r.out) << r.name;
}

// A string holding a JSON text that a match of record changed inside its strings only is judged as
// JSON: it stays JSON, its secret members lose their values, its strings are judged as any string
// is. Where a match removed some of its structure, what the match left of it is judged as JSON when
// it is JSON, and a string judged as a string loses also what judging it as JSON takes away (a
// secret member's value, and what judging its member names takes away, a secret member's name
// too). A secret member's value, two strings deep too, is written as a JSON value, so the inner
// texts stay JSON. An inner string is judged over what the match left of it
// and what it wrote there, as a string of the whole text is: the word after a token stays. A match
// that starts inside one of the inner text's escapes takes the escape with it; one that ends on an
// escape's backslash leaves the character it stands for. A lone surrogate written as an escape of
// the outer string is a string character of the inner text. What a match running out of an inner
// string wrote stands in the string it ran into, its quotes that string's text, at any depth, and
// takes with it an escape it starts inside of.
TEST(Redaction, AStringHoldingJsonStaysJsonWhenOnlyItsStringsChanged) {
    auto p = RedactionPipeline::default_pipeline();
    ASSERT_TRUE(p);
    const std::vector<Case> rows = {
        {"a token before a secret member",
         R"j({"msg":"{\"jwt\":\"eyJhbGciOi.eyJzdWIi.c2ln\",\"jwt_token\":\"MK3\"}"})j",
         R"j({"msg":"{\"jwt\":\"<REDACTED>\",\"jwt_token\":\"<REDACTED>\"}"})j"},
        {"a key-set member before a changed one",
         R"j({"d":"{\"auth\":\"MK1\",\"a\":\"X-API-Key:bootstrap_token\u00a0= \"}"})j",
         R"j({"d":"{\"auth\":\"<REDACTED>\",\"a\":\"X-API-Key:<REDACTED> \"}"})j"},
        {"a match that takes an inner closing quote's backslash",
         R"j({"":"{\"jwt_token\":\"X-AMZ-CREDENTIAL=\"}"})j",
         R"j({"":"{\"jwt_token\":\"<REDACTED>\"}"})j"},
        {"a match starting inside an escape", R"j({"":"{\"\":\"\u003eyJb.0.k\"}"})j",
         R"j({"":"{\"\":\"<REDACTED>\"}"})j"},
        {"a match starting inside an escape, a JWT-named member before it",
         R"j({"m":"{\"eyJa.b.c\":\"MK1\",\"d\":\"\u003eyJb.0.k\"}"})j",
         R"j({"m":"{\"<REDACTED-JWT>\":\"<REDACTED>\",\"d\":\"<REDACTED>\"}"})j"},
        {"a match ending on the backslash of an inner closing quote",
         R"j({"msg":"{\"a\":\"X-Amz-Signature=v\",\"b\":\"Bearer\\u00a0MK2\"}"})j",
         "{\"msg\":\"{\\\"a\\\":\\\"X-Amz-Signature=<REDACTED>\\\",\\\"b\\\":\\\"Bearer\u00a0<"
         "REDACTED>\\\"}\"}"},
        {"a match running out of an inner string, what it left being JSON",
         R"j({"msg":"{\"e\":\"X-Amz-Credential=\",\"token\":\"MK1\",\"m\":\"X-API-Key: MK2\",)j"
         R"j(\"unit\":\"\u0042earer MK3 x\"}"})j",
         R"j({"msg":"{\"e\":\"X-Amz-Credential=<REDACTED>\",\"token\":\"<REDACTED>\",)j"
         R"j(\"m\":\"X-API-Key: <REDACTED> <REDACTED> x\"}"})j"},
        {"a match running out of an inner string, a secret member before it",
         R"j({"d":"{\"auth\":\"MK1\",\"a\":\"Bearer abc\",\"user\":\"bob\"}"})j",
         R"j({"d":"{\"auth\":\"<REDACTED>\",\"a\":\"Bearer <REDACTED>"})j"},
        {"a match running out of an inner string, a secret member's name before it",
         R"j({"m":"{\"Authorization: Bearer x\\npassword: MK1\": 5, \"a\":\"Bearer y\"}"})j",
         R"j({"m":"{\"Authorization: Bearer <REDACTED> <REDACTED>\": <REDACTED>, \"a\":\"Bearer <REDACTED>"})j"},
        {"a lone surrogate escape of the outer string",
         R"j({"d":"{\"auth\":\"MK1\",\"n\":\"caf\udce9\"}"})j",
         R"j({"d":"{\"auth\":\"<REDACTED>\",\"n\":\"caf\udce9\"}"})j"},
        {"a secret member's object two strings deep, a match running out of a string in it",
         R"j({"e":"{\"u\":\"{\\\"token\\\":{\\\"h\\\":\\\"Bearer x\\\",\\\"n\\\":\\\"a b\\\"}}\"}"})j",
         R"j({"e":"{\"u\":\"{\\\"token\\\":\\\"<REDACTED>\\\"}\"}"})j"},
        {"a secret member's object, a second match starting inside an escape of the outer string",
         R"j({"msg":"{\"api_key\":{\"h\":\"bearer x\",\"n\":\"a MK1\"},\"level\":\"\u002eyJb.0.MK2\"}"})j",
         R"j({"msg":"{\"api_key\":\"<REDACTED>\",\"level\":\"<REDACTED-JWT>\"}"})j"},
        {"a journal record's double-encoded payload",
         R"j({"seq":"J1","MESSAGE":"{\"level\":\"info\",\"payload\":\"{\\\"credentials\\\":)j"
         R"j({\\\"kind\\\":\\\"oauth\\\",\\\"header\\\":\\\"Bearer abc123\\\",)j"
         R"j(\\\"note\\\":\\\"from cache\\\"},\\\"user\\\":\\\"bob\\\"}\"}"})j",
         R"j({"seq":"J1","MESSAGE":"{\"level\":\"info\",\"payload\":\"{\\\"credentials\\\":)j"
         R"j(\\\"<REDACTED>\\\",\\\"user\\\":\\\"bob\\\"}\"}"})j"},
        {"an API key in a secret member's object two strings deep",
         R"j({"e":"{\"u\":\"{\\\"token\\\":{\\\"h\\\":\\\"X-API-Key: k9\\\",\\\"exp\\\":\\\"in 1h\\\"}}\"}"})j",
         R"j({"e":"{\"u\":\"{\\\"token\\\":\\\"<REDACTED>\\\"}\"}"})j"},
        {"the word after a token",
         R"j({"d":"{\"v\":\"Bearer MK1 keepme1 keepme2\",\"w\":\"X-API-Key: MK2 keepme3\",)j"
         R"j(\"x\":\"GET /x Bearer MK3 (exp 3600)\"}"})j",
         R"j({"d":"{\"v\":\"Bearer <REDACTED> keepme1 keepme2\",\"w\":\"X-API-Key: <REDACTED> keepme3\",)j"
         R"j(\"x\":\"GET /x Bearer <REDACTED> (exp 3600)\"}"})j"},
        {"a member's name after a token two strings deep",
         R"j({"o":"{\"i\":\"{\\\"a\\\": \\\"Bearer k1\\\", \\\"host\\\": \\\"h\\\"}\"}"})j",
         R"j({"o":"{\"i\":\"{\\\"a\\\": \\\"Bearer <REDACTED> \\\"host\\\": \\\"h\\\"}\"}"})j"},
        {"a replacement's quotes two strings deep, after a match running out of a string",
         R"j({"e":"{\"u\":\"{\\\"a\\\": \\\"X-API-Key: MK1\\\",\\\"b\\\":\\\"c bootstrap_token = MK2 x\\\"}\"}"})j",
         R"j({"e":"{\"u\":\"{\\\"a\\\": \\\"X-API-Key: <REDACTED> bootstrap_token = \\\\\\\"<REDACTED>\\\\\\\" x\\\"}\"}"})j"},
        {"a match starting inside an escape two strings deep, after one running out of a string",
         R"j({"e":"{\"u\":\"{\\\"a\\\":\\\"X-API-Key: k\\\",\\\"b\\\":\\\"c \\\\u004eyJb.0.MK3 x\\\"}\"}"})j",
         R"j({"e":"{\"u\":\"{\\\"a\\\":\\\"X-API-Key: <REDACTED> <REDACTED-JWT> x\\\"}\"}"})j"},
        {"the word after a token the judging takes apart from the raw match",
         R"j({"m":"{\"u\":\"\\u0042earer MK4 x\",\"v\":\"Bearer x; y\"}"})j",
         R"j({"m":"{\"u\":\"Bearer <REDACTED> x\",\"v\":\"Bearer <REDACTED> y\"}"})j"},
    };
    for (const auto& r : rows) EXPECT_EQ(p->apply(r.in), r.out) << r.name;
}

// A JSON text written as a string `times` times over (a string literal holding it, one holding
// that, …), as the member "m" of a record.
std::string encoded_in_a_record(const std::string& json, int times) {
    std::string text = json;
    for (int n = 0; n < times; ++n) text = nlohmann::json(text).dump();
    return "{\"m\":" + text + "}";
}

// A JSON text held `depth` strings deep: the member "m" of a record held in the member "m" of
// another, ….
std::string held_in_records(const std::string& json, int depth) {
    std::string text = json;
    for (int n = 0; n < depth; ++n) text = "{\"m\":" + nlohmann::json(text).dump() + "}";
    return text;
}

// A character the judging of a string takes goes with every byte that stands for it in the
// output, at every level of escaping: a "\uXXXX" escape, a surrogate pair, a two-character escape,
// and their doubled forms a string deeper. Here a match running out of another string of a JSON
// text held in a string (a token at a string's end) has that text judged as a string, the match
// standing after the secret's string, before it, or in it. A record encoded twice or more (a JSON
// string literal holding the JSON text, as a record's message) is judged as the text it holds,
// each literal a level, as JSON held in strings is, four strings deep too.
TEST(Redaction, ATakenCharacterGoesWithEveryByteOfItsEscapeAtEveryDepth) {
    auto p = RedactionPipeline::default_pipeline();
    ASSERT_TRUE(p);
    const std::vector<Case> rows = {
        {"a default-ASCII serializer's escapes, the match after the secret",
         R"j({"msg": "{\"n\": \"config:\\npassword: \\u043f\\u0430\\u0440\\u043e\\u043b\\u044c\", \"o\": \"Bearer x\"}"})j",
         R"j({"msg": "{\"n\": \"config:\\npassword: <REDACTED>\", \"o\": \"Bearer <REDACTED>"})j"},
        {"the same two strings deep",
         R"j({"msg": "{\"e\": \"{\\\"n\\\": \\\"config:\\\\npassword: \\\\u043f\\\\u0430\\\\u0440\\\\u043e\\\\u043b\\\\u044c\\\", \\\"o\\\": \\\"Bearer x\\\"}\"}"})j",
         R"j({"msg": "{\"e\": \"{\\\"n\\\": \\\"config:\\\\npassword: <REDACTED>\\\", \\\"o\\\": \\\"Bearer <REDACTED>"})j"},
        {"a web-safe encoder's escapes of & < >",
         R"j({"msg":"{\"cfg\":\"db:\\n  password: s3cr\\u0026t\\u003cX\\u003e\",\"auth\":\"Bearer x\"}"})j",
         R"j({"msg":"{\"cfg\":\"db:\\n  password: <REDACTED>\",\"auth\":\"Bearer <REDACTED>"})j"},
        {"the same two strings deep",
         R"j({"msg": "{\"e\": \"{\\\"cfg\\\":\\\"db:\\\\n  password: s3cr\\\\u0026t\\\\u003cX\\\\u003e\\\",\\\"auth\\\":\\\"Bearer x\\\"}\"}"})j",
         R"j({"msg": "{\"e\": \"{\\\"cfg\\\":\\\"db:\\\\n  password: <REDACTED>\\\",\\\"auth\\\":\\\"Bearer <REDACTED>"})j"},
        {"the match before the secret",
         R"j({"msg": "{\"o\": \"Bearer x\", \"n\": \"config:\\npassword: \\u043f\\u0430\\u0440\"}"})j",
         R"j({"msg": "{\"o\": \"Bearer <REDACTED> \"n\": \"config:\\npassword: <REDACTED>\"}"})j"},
        {"the same two strings deep",
         R"j({"msg": "{\"e\": \"{\\\"o\\\": \\\"Bearer x\\\", \\\"n\\\": \\\"config:\\\\npassword: \\\\u043f\\\\u0430\\\\u0440\\\"}\"}"})j",
         R"j({"msg": "{\"e\": \"{\\\"o\\\": \\\"Bearer <REDACTED> \\\"n\\\": \\\"config:\\\\npassword: <REDACTED>\\\"}\"}"})j"},
        {"the match in the secret's string, after a surrogate pair and a tab",
         R"j({"msg": "{\"n\": \"config:\\npassword: \\u043f\\u0430\\ud83d\\ude00a/b\\tc Bearer x\"}"})j",
         R"j({"msg": "{\"n\": \"config:\\npassword: <REDACTED>\\tc Bearer <REDACTED>"})j"},
        {"the same two strings deep",
         R"j({"msg": "{\"e\": \"{\\\"n\\\": \\\"config:\\\\npassword: \\\\u043f\\\\u0430\\\\ud83d\\\\ude00a/b\\\\tc Bearer x\\\"}\"}"})j",
         R"j({"msg": "{\"e\": \"{\\\"n\\\": \\\"config:\\\\npassword: <REDACTED>\\\\tc Bearer <REDACTED>"})j"},
        {"an escaped slash and a surrogate pair, the match an API key's",
         R"j({"msg": "{\"n\":\"config:\\n  secret: a\\/b\\ud83d\\ude00c\\u00e9\",\"o\":\"X-API-Key: k\"}"})j",
         R"j({"msg": "{\"n\":\"config:\\n  secret: <REDACTED>\",\"o\":\"X-API-Key: <REDACTED>"})j"},
        {"the same two strings deep",
         R"j({"msg": "{\"e\": \"{\\\"n\\\":\\\"config:\\\\n  secret: a\\\\/b\\\\ud83d\\\\ude00c\\\\u00e9\\\",\\\"o\\\":\\\"X-API-Key: k\\\"}\"}"})j",
         R"j({"msg": "{\"e\": \"{\\\"n\\\":\\\"config:\\\\n  secret: <REDACTED>\\\",\\\"o\\\":\\\"X-API-Key: <REDACTED>"})j"},
    };
    for (const auto& r : rows) EXPECT_EQ(p->apply(r.in), r.out) << r.name;

    // A record encoded twice, three and four times over: its message a string literal holding
    // the record (a literal holding one, …); a secret member's object four strings deep.
    const std::string record = R"j({"cfg":"app:\n  password: abc"})j";
    const std::string redacted = R"j({"cfg":"app:\n  password: \"<REDACTED>\""})j";
    for (int times = 2; times <= 4; ++times)
        EXPECT_EQ(p->apply(encoded_in_a_record(record, times)),
                  encoded_in_a_record(redacted, times))
            << "a record encoded " << times << " times";
    // The same where a match over the raw text starts in the literal: the token's string before
    // the secret's, or after it with the secret's characters written as escapes.
    const std::vector<Case> literals = {
        {"a record encoded twice, a token's string before the secret's",
         R"j({"MESSAGE": "\"{\\\"h\\\": \\\"Bearer x\\\", \\\"cfg\\\": \\\"app:\\\\n  password: abc\\\"}\""})j",
         R"j({"MESSAGE": "\"{\\\"h\\\": \\\"Bearer <REDACTED> \\\"cfg\\\": \\\"app:\\\\n  password: <REDACTED>\\\"}\""})j"},
        {"a record encoded twice, its password in escapes, a token's string after it",
         R"j({"MESSAGE": "\"{\\\"cfg\\\": \\\"app:\\\\n  password: \\\\u0430\\\\u0431\\\\u0432\\\", \\\"h\\\": \\\"Bearer x\\\"}\""})j",
         R"j({"MESSAGE": "\"{\\\"cfg\\\": \\\"app:\\\\n  password: <REDACTED>\\\", \\\"h\\\": \\\"Bearer <REDACTED>"})j"},
    };
    for (const auto& r : literals) EXPECT_EQ(p->apply(r.in), r.out) << r.name;
    for (int depth = 1; depth <= 4; ++depth)
        EXPECT_EQ(p->apply(held_in_records(R"j({"password":{"a":1},"n":1})j", depth)),
                  held_in_records(R"j({"password":"<REDACTED>","n":1})j", depth))
            << "a secret member's object " << depth << " strings deep";
}

// Each rule of record takes a value of one character, and a value on the line after its label,
// in free text and in a JSON string.
TEST(Redaction, EveryRuleOfRecordTakesAOneCharacterValueAndOneOnTheNextLine) {
    auto p = RedactionPipeline::default_pipeline();
    ASSERT_TRUE(p);
    const std::string seed = "SU" + kSeed55;
    const std::vector<Case> rows = {
        {"one character",
         "bootstrap_token: a\nBearer b\nX-API-Key: c\njwt: d\npassword: e\n"
         "X-Amz-Signature=f\neyJa.b.g\n" +
             seed + "\n",
         "bootstrap_token: \"<REDACTED>\"\nBearer <REDACTED>\nX-API-Key: <REDACTED>\n"
         "jwt: \"<REDACTED>\"\npassword: \"<REDACTED>\"\nX-Amz-Signature=<REDACTED>\n"
         "<REDACTED-JWT>\n<REDACTED-NKEY-SEED>\n"},
        {"on the next line",
         "bootstrap_token:\na\nBearer\nb\nX-API-Key:\nc\njwt:\nd\npassword:\ne\n",
         "bootstrap_token:\n\"<REDACTED>\"\nBearer\n<REDACTED>\nX-API-Key:\n<REDACTED>\n"
         "jwt: \"<REDACTED>\"\npassword:\n\"<REDACTED>\"\n"},
        {"in a JSON string",
         R"j({"a":"bootstrap_token: a","b":"Bearer b","c":"X-API-Key: c","d":"x\njwt: d",)j"
         R"j("e":"x\npassword: e","f":"X-Amz-Signature=f","g":"eyJa.b.g","h":"X-API-Key:\nk"})j",
         R"j({"a":"bootstrap_token: \"<REDACTED>\"","b":"Bearer <REDACTED>","c":"X-API-Key: <REDACTED>",)j"
         R"j("d":"x\njwt: \"<REDACTED>\"","e":"x\npassword: \"<REDACTED>\"","f":"X-Amz-Signature=<REDACTED>",)j"
         R"j("g":"<REDACTED-JWT>","h":"X-API-Key:\n<REDACTED>"})j"},
    };
    for (const auto& r : rows) EXPECT_EQ(p->apply(r.in), r.out) << r.name;
}

// JSON's grammar takes any "\uXXXX" escape: a record holding a lone surrogate escape (as a file
// name with an undecodable byte is written) is judged as JSON like any other and stays JSON, the
// escape kept as written, also in a string the rules change.
TEST(Redaction, RecordsWithALoneSurrogateEscapeStayJson) {
    auto p = RedactionPipeline::default_pipeline();
    ASSERT_TRUE(p);
    const std::vector<Case> rows = {
        {"a record, the secret in another member",
         R"j({"seq":"J1","m":"Bearer MK1abc","n":"\udcff"})j",
         R"j({"seq":"J1","m":"Bearer <REDACTED>","n":"\udcff"})j"},
        {"a pretty document",
         "{\n  \"note\": \"caf\\udce9\",\n  \"auth\": \"Bearer MK1\",\n  \"x\": 1\n}",
         "{\n  \"note\": \"caf\\udce9\",\n  \"auth\": \"<REDACTED>\",\n  \"x\": 1\n}"},
        {"in the string the rules change, a high one and a low one alone",
         R"j({"n":"\udcff Bearer MK1","o":"\ud800x X-API-Key: MK2","p":"\ud83d\ude00"})j",
         R"j({"n":"\udcff Bearer <REDACTED>","o":"\ud800x X-API-Key: <REDACTED>","p":"\ud83d\ude00"})j"},
        {"a journal line", "app[1]: {\"f\":\"/var/log/caf\\udce9.log\",\"token\":\"MK1\"}\n",
         "app[1]: {\"f\":\"/var/log/caf\\udce9.log\",\"token\":\"<REDACTED>\"}\n"},
    };
    for (const auto& r : rows) EXPECT_EQ(p->apply(r.in), r.out) << r.name;
}

// Forms at the edges of what the rules and the names take: a URL's query parameter with an empty
// value at a line's end is no label for the next line; a match of record that starts in a string
// holding a JSON text ends with that string, so the inner text's members after it go with it; a
// match of record that starts inside an escape takes the escape with it.
TEST(Redaction, QueryParametersStringsHoldingJsonAndBrokenEscapes) {
    auto p = RedactionPipeline::default_pipeline();
    ASSERT_TRUE(p);
    const std::vector<Case> rows = {
        {"an empty query parameter at a line's end",
         "https://cb.example/hook?token=\n{\"k\":\"kept\"}\nurl=https://h/p?a=1&api_key=\n"
         "[1,2]\n",
         "https://cb.example/hook?token=\n{\"k\":\"kept\"}\nurl=https://h/p?a=1&api_key=\n"
         "[1,2]\n"},
        {"a label at a line's end still takes the next line's JSON text",
         "api_token=\n{\"k\":\"MK1\"}\n", "api_token=\n<REDACTED>\n"},
        {"a string holding a JSON text, a match of record inside it",
         R"j({"data":"{\"auth\":\"Bearer abc\",\"user\":\"bob\",\"status\":200}"})j",
         R"j({"data":"{\"auth\":\"Bearer <REDACTED>"})j"},
        {"an escape a match starts in goes with it", R"j({"a":"x\uABCeyJhb.ccc.ddd"})j",
         R"j({"a":"x<REDACTED>"})j"},
    };
    for (const auto& r : rows) EXPECT_EQ(p->apply(r.in), r.out) << r.name;
}

TEST(Redaction, TextWithoutSecretsIsUnchangedByteForByte) {
    auto p = RedactionPipeline::default_pipeline();
    ASSERT_TRUE(p);
    const std::string text =
        "Dec 14 10:00:01 host veltrane-agent-server[42]: nats.connected url=wss://relay/nats\n"
        "\tcaf\u00e9 \u2003 password_file = /etc/x; bearer-less line; S3 bucket SUMMARY\n"
        "eyJ-not-a-jwt and design=outside a query, http://host/path?x=1 key_id: k1\r\n";
    EXPECT_EQ(p->apply(text), text);
}

TEST(Redaction, IllFormedBytesAreReplacedThenRedacted) {
    auto p = RedactionPipeline::default_pipeline();
    ASSERT_TRUE(p);
    const std::string in = std::string("\xff\xfe password: hunter2\n", 21);
    // Not at the start of its line, the key set's pair takes it.
    EXPECT_EQ(p->apply(in), "\xEF\xBF\xBD\xEF\xBF\xBD password: <REDACTED>\n");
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

// The line form, for one of the agent's own files that does not parse: every value of every
// line is replaced, whatever its key, and so is every comment's text; indentation, list
// markers, brackets, standard tags and the keys at the top level or directly in a mapping a
// setting's path passes through stay, every other key gets a name of its own; a value that goes
// on over lines takes them with it.
TEST(ValueLines, EveryValueOfEveryLineKeysAndStructureKept) {
    namespace redaction = rmm_diagnostic::redaction;
    // The settings of the configuration and the policy together.
    std::vector<std::string_view> settings(std::begin(redaction::kConfigReadableKeys),
                                           std::end(redaction::kConfigReadableKeys));
    settings.insert(settings.end(), std::begin(redaction::kPolicyReadableKeys),
                    std::end(redaction::kPolicyReadableKeys));
    const redaction::OwnFile file{settings};
    const auto redact_value_lines = [&file](std::string_view text) {
        return redaction::redact_value_lines(text, file);
    };
    struct Row {
        const char* name;
        std::string in;
        std::string out;
    };
    const std::string R = "\"<REDACTED>\"";
    const std::vector<Row> rows = {
        {"nested keys and settings", "telemetry:\n  flush_interval_seconds: 30\nlog_level: info\n",
         "telemetry:\n  flush_interval_seconds: " + R + "\nlog_level: " + R + "\n"},
        {"block scalar, a blank line in it, then a sibling",
         "a:\n  secret_key: |\n    l1\n\n    l2\n  url: u\n",
         "a:\n  <REDACTED-1>: |\n    <REDACTED>\n\n    <REDACTED>\n  <REDACTED-2>: " + R + "\n"},
        {"value on the next line", "api_token:\n  t1\nnext: 1\n",
         "api_token:\n  " + R + "\nnext: " + R + "\n"},
        {"list at the key's indentation", "secrets:\n- s1\n- s2\nafter: x\n",
         "secrets:\n- " + R + "\n- " + R + "\nafter: " + R + "\n"},
        {"flow over two lines", "auth: {api_token: t,\n  mode: m}\nkept: k\n",
         "auth: {<REDACTED-1>: " + R + ",\n  <REDACTED-2>: " + R + "}\nkept: " + R + "\n"},
        {"the second line of a flow value", "creds: {password: X1\n   X2}\n",
         "creds: {<REDACTED-1>: " + R + "\n   " + R + "}\n"},
        {"flow behind an anchor or a tag, in a list",
         "cfg_a: &x {password: X}\ncfg_b: !!map {api_token: X}\nl:\n  - &y {secret: X}\n",
         "cfg_a: &<REDACTED> {<REDACTED-1>: " + R + "}\ncfg_b: !!map {<REDACTED-2>: " + R +
             "}\nl:\n  - &<REDACTED> {<REDACTED-3>: " + R + "}\n"},
        {"lists of lists and quoted items", "pairs: [[password, X]]\nargs: [\"--db-pass\", 'X']\n",
         "pairs: [[" + R + ", " + R + "]]\nargs: [\"<REDACTED>\", '<REDACTED>']\n"},
        {"a list of name and value", "env:\n  - name: API_TOKEN\n    value: X\n",
         "env:\n  - <REDACTED-1>: " + R + "\n    <REDACTED-2>: " + R + "\n"},
        {"json line", "{\"password\": \"p\", \"user\": \"u\", \"n\": [1, true]}\n",
         "{\"password\": \"<REDACTED>\", \"user\": \"<REDACTED>\", \"n\": [" + R + ", " + R +
             "]}\n"},
        {"json over lines, never closed", "{\n  \"agent_id\": \"a-1\",\n  \"token\": \"t\"\n",
         "{\n  \"agent_id\": \"<REDACTED>\",\n  \"token\": \"<REDACTED>\"\n"},
        {"escaped single quote and a trailing comment", "- pwd: 'a''b' # note\n- name: n\n",
         "- <REDACTED-1>: '<REDACTED>' # <REDACTED>\n- <REDACTED-2>: " + R + "\n"},
        {"comments replaced whole, their keys too",
         "#DB_PASSWORD=X\nretry: 3 #token=X\n# api_token: t\n# Flush often.\n"
         "# old root password X: rotated\n#\n",
         "#<REDACTED>\nretry: " + R +
             " #<REDACTED>\n# <REDACTED>\n# <REDACTED>\n# <REDACTED>\n#\n"},
        {"a value commented out over several lines",
         "# password: |\n#   correct: horse\n# url: u\nport: 1\n",
         "# <REDACTED>\n#   <REDACTED>\n# <REDACTED>\nport: " + R + "\n"},
        {"a value holding a colon is not a key", "password: pa: ss\nurl: http://a:b@c\n",
         "password: " + R + "\nurl: " + R + "\n"},
        {"plain value over two lines", "password: first\n  second: part\nnext: x\n",
         "password: " + R + "\n  <REDACTED>\nnext: " + R + "\n"},
        {"quoted value over lines, to its closing quote",
         "note: \"abc\n  def: g\"\nk: v\npassword: 'a b\nc: d\n\n  e' # f: g\nh: i\n",
         "note: \"<REDACTED>\n  <REDACTED>\"\nk: " + R +
             "\npassword: '<REDACTED>\n<REDACTED>\n\n"
             "  <REDACTED>' # <REDACTED>\nh: " +
             R + "\n"},
        {"quoted value over two lines in a flow", "f: {a: \"x\n  y\", b: z}\n",
         "f: {<REDACTED-1>: \"<REDACTED>\n  <REDACTED>\", <REDACTED-2>: " + R + "}\n"},
        {"a flow never closed, then a block list", "a: [1, 2\nsecrets:\n- s1\nb: 3\n",
         "a: [" + R + ", " + R + "\nsecrets:\n- " + R + "\nb: " + R + "\n"},
        // Anchor, alias and tag names may be values written unquoted: the standard tags stay.
        {"documents, tags and aliases",
         "--- !tag\nkey: !!str v\nother: *x\npassword: &Sup3r\npw: !Sup3r!\n...\n",
         "--- !<REDACTED>\nkey: !!str " + R +
             "\nother: *<REDACTED>\npassword: &<REDACTED>\n"
             "pw: !<REDACTED>\n...\n"},
        {"a block header, and what only looks like one", "a: |-\n  t\nb: >Sup3r\n",
         "a: |-\n  <REDACTED>\nb: " + R + "\n"},
        {"a quote in a plain value", "note: it's\npassword: p\n",
         "note: " + R + "\npassword: " + R + "\n"},
        {"settings written into a block literal", "conf: |\n  [auth]\n  token = abc def\n",
         "conf: |\n  <REDACTED>\n  <REDACTED>\n"},
        {"carriage returns, no final line feed", "a: 1\r\n# b: 2\r\ntoken: t",
         "a: " + R + "\r\n# <REDACTED>\r\ntoken: " + R},
        // Keys stay at column 0, in a mapping opening the document there, and under a section;
        // every other key is a value written as a key.
        {"keys stay only where the settings' paths pass through",
         "execution:\n  shells:\n    zsh: {path: p, x: y}\n- k: v\nheartbeat: {a: {b: 1}}\n"
         "other:\n  k: v\n- l: w\n  n: {m: 1}\n",
         "execution:\n  shells:\n    zsh: {<REDACTED-1>: " + R + ", <REDACTED-2>: " + R +
             "}\n- <REDACTED-3>: " + R + "\nheartbeat: {a: {<REDACTED-4>: " + R +
             "}}\nother:\n  <REDACTED-5>: " + R + "\n- <REDACTED-6>: " + R +
             "\n  <REDACTED-7>: {<REDACTED-8>: " + R + "}\n"},
        {"values written as keys under a section, and a path the settings do not pass",
         "telemetry:\n  batch_size: {X}\n  cache_path: [X: prod]\n  extra: !!set {? X}\n"
         "execution:\n  env_whitelist: [PATH, {X: y}]\n  nested:\n    deeper: {X: 1}\n"
         "  shells:\n    bash:\n      path: p\n      odd: o\n",
         "telemetry:\n  batch_size: {" + R + "}\n  cache_path: [<REDACTED-1>: " + R +
             "]\n  extra: !!set {? " + R + "}\nexecution:\n  env_whitelist: [" + R +
             ", {<REDACTED-2>: " + R + "}]\n  nested:\n    <REDACTED-3>: {<REDACTED-4>: " + R +
             "}\n  shells:\n    bash:\n      path: " + R + "\n      odd: " + R + "\n"},
        {"values written as keys",
         "smtp_password: {X}\napi_keys: {a, b}\ntokens: [X: prod]\nallowed: !!set {? X}\n"
         "db_pass: {{ X }}\nlog_level: [X]\n",
         "smtp_password: {" + R + "}\napi_keys: {" + R + ", " + R +
             "}\ntokens: [<REDACTED-1>: " + R + "]\nallowed: !!set {? " + R + "}\ndb_pass: {{ " +
             R + " }}\nlog_level: [" + R + "]\n"},
        // Anchors and tags written before a key go as they do before a value; an alias written as
        // a key names nothing kept.
        {"anchors and tags on keys go as on values, standard tags stay",
         "telemetry:\n  !tagX batch_size: 4\n  &a !!str cache_path: p\n&anchorX log_level: info\n"
         "heartbeat: {&b light_interval_seconds: 1, !t x: 2}\n",
         "telemetry:\n  !<REDACTED> batch_size: " + R + "\n  &<REDACTED> !!str cache_path: " + R +
             "\n&<REDACTED> log_level: " + R +
             "\nheartbeat: {&<REDACTED> light_interval_seconds: " + R + ", !<REDACTED> x: " + R +
             "}\n"},
        {"a key behind a property opens its mapping where the property stands",
         "telemetry:\n  &a sub:\n    k: v\n",
         "telemetry:\n  &<REDACTED> sub:\n    <REDACTED-1>: " + R + "\n"},
        {"aliases written as keys", "*k : v\n*k :\n  telemetry: 1\nheartbeat: {*k : {x: 1}}\n",
         "*<REDACTED> : " + R + "\n*<REDACTED> :\n  <REDACTED-1>: " + R +
             "\nheartbeat: {*<REDACTED> : {<REDACTED-2>: " + R + "}}\n"},
        {"a flow mapping's entries at its line's indentation or shallower",
         "{a: {b: 1,\nc: 2},\ntelemetry: {batch_size: 4,\n\"x\": {y: 1}}\n}\nother:\n  f: {g: 1,\n"
         "  h: 2}\n",
         "{a: {<REDACTED-1>: " + R + ",\n<REDACTED-2>: " + R + "},\ntelemetry: {batch_size: " + R +
             ",\n\"x\": {<REDACTED-3>: " + R + "}}\n}\nother:\n  <REDACTED-4>: {<REDACTED-5>: " +
             R + ",\n  <REDACTED-6>: " + R + "}\n"},
        {"a list item in a flow is no key", "{a: 1,\n  - k: v}\n",
         "{a: " + R + ",\n  " + R + "}\n"},
        {"a json document's own keys, and a section's",
         "{\"heartbeat\": {\"x\": 1}, \"o\": {\"y\": [{\"z\": 2}]},\n  \"agent_id\": \"a\"",
         "{\"heartbeat\": {\"x\": " + R + "}, \"o\": {<REDACTED-1>: [{<REDACTED-2>: " + R +
             "}]},\n  \"agent_id\": \"<REDACTED>\""},
    };
    for (const auto& r : rows) EXPECT_EQ(redact_value_lines(r.in), r.out) << r.name;
}

// The key set of the texts the pipeline redacts: a secret word anywhere in the key, the
// endings "key", "pass" and "pin", the exact short keys; the names of a secret's place or id
// and public keys kept.
TEST(SecretKeys, WordsEndingsExactKeysAndPlaceNames) {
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
             "db_pwd keystore_pass auth[token] hmac psk jwt_cache seed creds pw "
             "smtp_pass redisPass ldap_bind_pass db_pass dbpass ssh_key ssh_key2 app_key "
             "deploy_key license_key preshared_key subscription_key Ocp-Apim-Subscription-Key "
             "ssh_keys access_key accessKey passcode user_passcode pin PIN sim_pin pin_code "
             "session_id sessionId JSESSIONID PHPSESSID"))
        EXPECT_TRUE(is_secret_key(key)) << key;
    for (const auto& key :
         words("token_url token_endpoint key_id access_key_id api_key_id ssh_key_id secret_name "
               "password_file tls_key_path secrets_dir token_ttl token_type token_url2 author "
               "passthrough keys_dir url signing_public_key public_key ssh_pubkey nkey "
               "key_file pass_file session_ttl ping pinned spinner keyboard"))
        EXPECT_FALSE(is_secret_key(key)) << key;
}
