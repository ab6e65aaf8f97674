// Bundles built by a whole run and read back with tar and sha256sum; names; the sweep;
// the collectors' stubs and program failures.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>

#include <rmm_base/rt.hpp>

#include "bundle_files.hpp"
#include "rmm_diagnostic/bundle.hpp"
#include "rmm_diagnostic/collect.hpp"
#include "rmm_diagnostic/run.hpp"

namespace fs = std::filesystem;
namespace rd = rmm_diagnostic;

namespace {

using diag_test::sh;
using diag_test::TempDir;
using diag_test::write;

class BundleRun : public ::testing::Test {
  protected:
    void SetUp() override {
        auto rt = rmm_base::rt::Runtime::create();
        ASSERT_TRUE(rt);
        rt_ = std::move(*rt);
    }
    tl::expected<rd::types::BundleResult, rd::error::DiagnosticError> run(
        rd::types::BundleSpec spec) {
        auto op = rd::run_bundle(std::move(spec));
        return rt_->block_on(std::move(op));
    }
    std::unique_ptr<rmm_base::rt::Runtime> rt_;
    TempDir tmp_;
};

const char* const kMembers[] = {
    "journal/agent-server.log", "config/config.yaml",      "config/policy.yaml",
    "identity/identity.json",   "cache/telemetry.jsonl",   "alerts/recent.jsonl",
    "sysinfo/uname.txt",        "sysinfo/lsb_release.txt", "sysinfo/free-h.txt",
    "sysinfo/df-h.txt",         "sysinfo/ss-tlnp.txt",     "sysinfo/systemctl-failed.txt",
    "sysinfo/dmesg-tail500.txt"};

}  // namespace

TEST_F(BundleRun, ThirteenMembersRedactedModesAndChecksum) {
    const fs::path etc = tmp_.path / "etc";
    fs::create_directories(etc);
    write(etc / "config.yaml",
          "telemetry:\n  cache_path: /var/x\nnats:\n  password: \"hunter2\"\n"
          "bootstrap_token: TOKEN-abc\nrelay: https://user:pw@relay.example.com/x\n");
    // Not UTF-8, still redacted; a setting the agent reads stays readable.
    write(etc / "policy.yaml",
          std::string("execution:\n  default_user: \xff\xfe\n  secret: s3cr3t\n"));
    write(etc / "identity.json",
          R"({"agent_id":"a-1","bootstrap_token":{"nested":"x"},"Jwt":"keep-at-strip",)"
          R"("nkey":"SUABCDEFGHIJKLMNOPQRSTUVWXYZ234567ABCDEFGHIJKLMNOPQRSTUVW"})");
    const fs::path out = tmp_.path / "out" / "diagnostics";
    rd::types::BundleSpec spec;
    spec.config_dir = etc.string();
    spec.output_dir = out.string();
    spec.bundle_id = "ticket 42/é.x";
    auto r = run(spec);
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(r->entry_count, 13u);
    EXPECT_TRUE(std::holds_alternative<rd::types::UploadSkipped>(r->upload));
    EXPECT_EQ(r->bundle_id, "ticket 42/é.x");
    const std::string name = fs::path(r->path).filename().string();
    EXPECT_TRUE(name.starts_with("veltrane-agent-server-2")) << name;
    EXPECT_TRUE(name.ends_with("Z-ticket_42___x.tar.gz")) << name;
    EXPECT_EQ(fs::path(r->path).parent_path(), out);
    struct stat st {};
    ASSERT_EQ(::stat(r->path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(static_cast<std::uint64_t>(st.st_size), r->size_bytes);
    ASSERT_EQ(::stat(out.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(sh("sha256sum '" + r->path + "' | cut -d' ' -f1"), r->sha256 + "\n");

    // Names, order and modes as tar lists them.
    const std::string listing = sh("tar -tzvf '" + r->path + "'");
    std::vector<std::string> lines;
    for (std::size_t pos = 0; pos < listing.size();) {
        std::size_t nl = listing.find('\n', pos);
        lines.push_back(listing.substr(pos, nl - pos));
        pos = nl + 1;
    }
    ASSERT_EQ(lines.size(), 13u) << listing;
    for (std::size_t i = 0; i < 13; ++i) {
        EXPECT_TRUE(lines[i].starts_with("-rw------- 0/0")) << lines[i];
        EXPECT_TRUE(lines[i].ends_with(std::string(" ") + kMembers[i])) << lines[i];
    }
    auto member = [&](const char* m) { return sh("tar -xzOf '" + r->path + "' " + m); };
    // Only the settings the agent reads keep their values; a key under a section that holds
    // no settings is a value too.
    EXPECT_EQ(member("config/config.yaml"),
              "telemetry:\n  cache_path: /var/x\nnats:\n  <REDACTED-1>: <REDACTED>\n"
              "bootstrap_token: <REDACTED>\nrelay: <REDACTED>\n");
    EXPECT_EQ(member("config/policy.yaml"),
              "execution:\n  default_user: \xEF\xBF\xBD\xEF\xBF\xBD\n"
              "  secret: <REDACTED>\n");
    // "Jwt" passes the identity's own strip (its keys are matched in their case) and is then
    // blanked with every member the agent does not read.
    EXPECT_EQ(member("identity/identity.json"),
              "{\n  \"Jwt\": \"<REDACTED>\",\n  \"agent_id\": \"a-1\",\n"
              "  \"bootstrap_token\": \"<REDACTED>\",\n  \"nkey\": \"<REDACTED>\"\n}");
    EXPECT_EQ(member("cache/telemetry.jsonl"), "<NOT AVAILABLE: queue handle not provided>\n");
    EXPECT_EQ(member("alerts/recent.jsonl"), "<NOT AVAILABLE: history provider not wired>\n");
    EXPECT_NE(member("sysinfo/uname.txt").find("Linux"), std::string::npos);
    // The gzip header carries no time stamp and no name.
    EXPECT_EQ(sh("od -An -tx1 -j4 -N4 '" + r->path + "' | tr -d ' \\n'"), "00000000");
}

// A configuration written as JSON (valid YAML too): no secret of it reaches the bundle.
TEST_F(BundleRun, JsonFormConfigurationLeavesNoSecretInClear) {
    const fs::path etc = tmp_.path / "etc";
    fs::create_directories(etc);
    const std::vector<std::string> secrets = {
        "TOKEN-json-1",     "pw-json-2", "opaque-json-3", "key-json-4",  "aws/json+5",
        "dXNlcjpqc29uNg==", "et-7",      "sas-json-8",    "cache-json-9"};
    write(etc / "config.yaml",
          R"({"bootstrap_token": "TOKEN-json-1", "telemetry": {"cache_path": "/var/x"},)"
          R"( "nats": {"Password": "pw-json-2", "jwt": "opaque-json-3"},)"
          R"( "headers": {"X-API-Key": "key-json-4", "Authorization": "Basic dXNlcjpqc29uNg=="},)"
          R"( "aws_secret_access_key": "aws/json+5", "secret": "s3cr\\\"et-7",)"
          R"( "upload": {"sig": "sas-json-8"}, "jwt_cache": 'cache-json-9'})");
    write(etc / "policy.yaml", "{\"execution\": {\"passwd\": \"pw-json-2\"}}\n");
    rd::types::BundleSpec spec;
    spec.config_dir = etc.string();
    spec.output_dir = (tmp_.path / "out").string();
    auto r = run(spec);
    ASSERT_TRUE(r) << r.error().to_string();
    const std::string config = sh("tar -xzOf '" + r->path + "' config/config.yaml");
    const std::string everything = sh("tar -xzOf '" + r->path + "'");
    for (const auto& s : secrets) {
        EXPECT_EQ(everything.find(s), std::string::npos) << s << " in\n" << config;
    }
    EXPECT_EQ(everything.find("pw-json-2"), std::string::npos);
    // The structure and the values that are not secrets stay; the file is written again one
    // key a line.
    EXPECT_NE(config.find("bootstrap_token: <REDACTED>\n"), std::string::npos) << config;
    EXPECT_NE(config.find("\nheaders:\n  <REDACTED-3>: <REDACTED>\n  <REDACTED-4>: <REDACTED>\n"),
              std::string::npos)
        << config;
    EXPECT_NE(config.find("telemetry:\n  cache_path: /var/x\n"), std::string::npos) << config;
}

// Keys that hold secrets in a configuration file, written as YAML and as JSON: no value of
// them reaches the bundle, nor any other value that is not a setting the agent reads.
TEST_F(BundleRun, ConfigurationSecretKeysLeaveNoValueInClear) {
    const fs::path etc = tmp_.path / "etc";
    fs::create_directories(etc);
    write(etc / "config.yaml",
          "control_plane:\n  url: https://cp.example.com\n  api_token: vat_live_8f3k2\n"
          "backup:\n  secret_key: 'phrase with spaces'\n  access_key: AKIAKEEP\n");
    write(etc / "policy.yaml",
          R"({"control_plane": {"api_token": "vat_json_91x", "secret_key": "sk_json_7q"}})");
    write(etc / "identity.json", R"({"agent_id": "a-1", "api_token": "vat_id_55z"})");
    rd::types::BundleSpec spec;
    spec.config_dir = etc.string();
    spec.output_dir = (tmp_.path / "out").string();
    auto r = run(spec);
    ASSERT_TRUE(r) << r.error().to_string();
    const std::string everything = sh("tar -xzOf '" + r->path + "'");
    for (const char* secret :
         {"vat_live_8f3k2", "phrase with spaces", "vat_json_91x", "sk_json_7q", "vat_id_55z"})
        EXPECT_EQ(everything.find(secret), std::string::npos) << secret;
    EXPECT_EQ(sh("tar -xzOf '" + r->path + "' config/config.yaml"),
              "control_plane:\n  <REDACTED-1>: <REDACTED>\n  <REDACTED-2>: <REDACTED>\n"
              "backup:\n  <REDACTED-3>: <REDACTED>\n  <REDACTED-4>: <REDACTED>\n");
}

// Every form a secret takes in the agent's own YAML and JSON files, in a file that parses
// (redacted through its structure) and in one that does not (redacted line by line): none of
// the values reaches the archive, nor the values beside them that are no settings of the
// agent; their keys stay, and a setting the agent reads keeps its value where the file parses.
TEST_F(BundleRun, SecretsInEveryYamlAndJsonFormLeaveNoValueInClear) {
    struct Form {
        const char* name;
        std::string yaml;
        std::vector<std::string> secrets;
    };
    const std::vector<Form> forms = {
        {"block literal",
         "secret_key: |\n  lit-line-one\n  lit-line-two\n",
         {"lit-line-one", "lit-line-two"}},
        {"pem under a stripped literal",
         "private_key: |-\n  -----BEGIN OPENSSH PRIVATE KEY-----\n"
         "  b3BlbnNzaC1rZXktdjEAAAAABG5vbmU\n  -----END OPENSSH PRIVATE KEY-----\n",
         {"b3BlbnNzaC1rZXktdjEAAAAABG5vbmU"}},
        {"folded",
         "client_secret: >\n  folded-part-a\n  folded-part-b\n",
         {"folded-part-a", "folded-part-b"}},
        {"value on the next line", "api_token:\n  next-line-tok-77\n", {"next-line-tok-77"}},
        {"flow mapping", "auth: {api_token: flow-tok-31, mode: basic}\n", {"flow-tok-31"}},
        {"single quotes with an escaped quote",
         "password: 'it''s-a-secret tail-words'\n",
         {"s-a-secret", "tail-words"}},
        {"json array", "\"api_keys\": [\"ak-arr-1\", \"ak-arr-2\"]\n", {"ak-arr-1", "ak-arr-2"}},
        {"json object",
         "\"credentials\": {\"user\": \"cred-user-9\", \"hash\": \"cred-hash-9\"}\n",
         {"cred-user-9", "cred-hash-9"}},
        {"passphrase", "passphrase: pass-phrase-value\n", {"pass-phrase-value"}},
        {"signing key", "signing_key: sig-key-value\n", {"sig-key-value"}},
        {"pwd", "pwd: pwd-value-1\n", {"pwd-value-1"}},
        {"connection string",
         "database:\n  dsn: \"Server=db;User Id=u;Password=conn-pass-5;\"\n",
         {"conn-pass-5"}},
        {"headers",
         "headers:\n  Authorization: Token auth-tok-3\n  Cookie: sid=cookie-val-4\n",
         {"auth-tok-3", "cookie-val-4"}},
        {"list under secrets",
         "secrets:\n- list-sec-1\n- list-sec-2\n",
         {"list-sec-1", "list-sec-2"}},
        {"nested",
         "storage:\n  s3:\n    accessKey: AKIAVISIBLE\n    secretKey: nested-sk-8\n",
         {"nested-sk-8"}},
    };
    std::string yaml = "log_level: debug\nurl: https://cp.example.com\n";
    for (const auto& f : forms) yaml += f.yaml;
    const fs::path etc = tmp_.path / "etc";
    fs::create_directories(etc);
    write(etc / "config.yaml", yaml);
    // "a: b: c" does not parse: the same forms, line by line.
    write(etc / "policy.yaml", "broken: a: b\n" + yaml);
    write(etc / "identity.json",
          R"({"agent_id": "a-1", "credentials": {"user": "id-cred-1"}, "api_keys": ["id-ak-1"],)"
          R"( "signing_key": "id-sig-1", "note": "-----BEGIN PRIVATE KEY-----\nMIIEidpembody\n)"
          R"(-----END PRIVATE KEY-----\n"})");
    rd::types::BundleSpec spec;
    spec.config_dir = etc.string();
    spec.output_dir = (tmp_.path / "out").string();
    auto r = run(spec);
    ASSERT_TRUE(r) << r.error().to_string();
    const std::string everything = sh("tar -xzOf '" + r->path + "'");
    for (const auto& f : forms)
        for (const auto& secret : f.secrets)
            EXPECT_EQ(everything.find(secret), std::string::npos) << f.name << ": " << secret;
    for (const char* secret : {"id-cred-1", "id-ak-1", "id-sig-1", "MIIEidpembody"})
        EXPECT_EQ(everything.find(secret), std::string::npos) << secret;
    for (const char* member : {"config/config.yaml", "config/policy.yaml"}) {
        const std::string text = sh("tar -xzOf '" + r->path + "' " + member);
        // Keys deeper under a section that holds no settings are values as well.
        for (const char* value : {"https://cp.example.com", "AKIAVISIBLE", "accessKey"})
            EXPECT_EQ(text.find(value), std::string::npos) << member << text;
        for (const char* key : {"\nurl: ", "\nstorage:\n  <REDACTED-"})
            EXPECT_NE(text.find(key), std::string::npos) << member << text;
        EXPECT_NE(text.find("<REDACTED>"), std::string::npos) << member << text;
    }
    EXPECT_NE(sh("tar -xzOf '" + r->path + "' config/config.yaml").find("log_level: debug\n"),
              std::string::npos);
    // A file that does not parse keeps no value at all, settings included.
    EXPECT_EQ(sh("tar -xzOf '" + r->path + "' config/policy.yaml").find("debug"),
              std::string::npos);
    const std::string identity = sh("tar -xzOf '" + r->path + "' identity/identity.json");
    EXPECT_NE(identity.find("\"agent_id\": \"a-1\""), std::string::npos) << identity;
}

// Keys that only contain a secret word (plurals, suffixes), short and environment-style
// names, secrets in URL queries, in flow values beside other keys and in comments: through
// a YAML file that parses (a repeated key no longer sends it to the line form), one that does
// not, and JSON that parses and that does not, no secret value reaches the archive. Values
// that only name a secret's place or id are no settings of the agent either: their keys stay,
// their values go; the agent's own setting keeps its value where the file parses.
TEST_F(BundleRun, SecretsUnderEveryKeyNameAndInlineFormLeaveNoValueInClear) {
    struct Form {
        const char* name;
        std::string yaml;
        std::string json;  // one member of a JSON object
        std::vector<std::string> secrets;
    };
    const std::vector<Form> forms = {
        {"plural list",
         "tokens:\n  - lk-tokens-1\n  - lk-tokens-2\n",
         R"("tokens": ["lk-tokens-1", "lk-tokens-2"])",
         {"lk-tokens-1", "lk-tokens-2"}},
        {"plural flow list",
         "api_tokens: [lk-apitok-1, lk-apitok-2]\n",
         R"("api_tokens": ["lk-apitok-1", "lk-apitok-2"])",
         {"lk-apitok-1", "lk-apitok-2"}},
        {"private keys",
         "private_keys:\n- lk-privkeys-1\n",
         R"("private_keys": ["lk-privkeys-1"])",
         {"lk-privkeys-1"}},
        {"suffix _prod",
         "db_password_prod: lk-dbpw-prod\n",
         R"("db_password_prod": "lk-dbpw-prod")",
         {"lk-dbpw-prod"}},
        {"suffix digit", "password2: lk-pw2\n", R"("password2": "lk-pw2")", {"lk-pw2"}},
        {"suffix _b64",
         "client_secret_b64: lk-csb64\n",
         R"("client_secret_b64": "lk-csb64")",
         {"lk-csb64"}},
        {"tls key", "tls_key: lk-tlskey\n", R"("tls_key": "lk-tlskey")", {"lk-tlskey"}},
        {"bearer", "bearer: lk-bearer\n", R"("bearer": "lk-bearer")", {"lk-bearer"}},
        {"KEY=VALUE list item",
         "env:\n  - API_TOKEN=lk-env-tok\n  - PATH=/usr/bin\n",
         R"("env": ["API_TOKEN=lk-env-tok", "PATH=/usr/bin"])",
         {"lk-env-tok"}},
        {"option in a value",
         "opts: \"--password=lk-opt-pw --verbose\"\n",
         R"("opts": "--password=lk-opt-pw --verbose")",
         {"lk-opt-pw"}},
        {"query token",
         "webhook_url: https://hooks.example.com/in?channel=ops&token=lk-q-tok\n",
         R"("webhook_url": "https://hooks.example.com/in?channel=ops&token=lk-q-tok")",
         {"lk-q-tok"}},
        {"query parameters",
         "links:\n  - https://a.example.com/x?access_token=lk-q-at\n"
         "  - https://a.example.com/x?key=lk-q-key&sig=lk-q-sig&signature=lk-q-signature"
         "&secret=lk-q-secret&password=lk-q-pw&client_secret=lk-q-cs\n",
         R"("links": ["https://a.example.com/x?access_token=lk-q-at", )"
         R"("https://a.example.com/x?key=lk-q-key&sig=lk-q-sig&signature=lk-q-signature)"
         R"(&secret=lk-q-secret&password=lk-q-pw&client_secret=lk-q-cs"])",
         {"lk-q-at", "lk-q-key", "lk-q-sig", "lk-q-signature", "lk-q-secret", "lk-q-pw",
          "lk-q-cs"}},
        {"secret beside another key in a flow mapping",
         "service: {user: svc-user, api_token: lk-flow-tok}\n",
         R"("service": {"user": "svc-user", "api_token": "lk-flow-tok"})",
         {"lk-flow-tok"}},
        {"mapping in a flow list",
         "targets: [alpha, {password: lk-flow-pw}]\n",
         R"("targets": ["alpha", {"password": "lk-flow-pw"}])",
         {"lk-flow-pw"}},
        {"nested one level",
         "upstream: {auth_cfg: {user: u1, pass: lk-nested-pass}}\n",
         R"("upstream": {"auth_cfg": {"user": "u1", "pass": "lk-nested-pass"}})",
         {"lk-nested-pass"}},
        {"escaped key",
         "\"api\\u005Ftoken\": lk-esc-tok\n",
         R"("api\u005ftoken": "lk-esc-tok")",
         {"lk-esc-tok"}},
        {"escaped key, every letter",
         "\"\\u0070assword\": lk-esc-pw\n",
         R"("\u0070\u0061\u0073\u0073\u0077\u006f\u0072\u0064": "lk-esc-pw")",
         {"lk-esc-pw"}},
        {"document written into a value",
         "cloud_init: |\n  db:\n    db_password_prod: lk-embed-pw\n    port: 5432\n",
         R"("blob": "{\"api_tokens\": [\"lk-embed-tok\"], \"port\": 5432}")",
         {"lk-embed-pw", "lk-embed-tok"}},
        {"settings file written into a value",
         "app_ini: |\n  [auth]\n  token = lk-ini-tok\n",
         R"("app_ini": "[auth]\ntoken = lk-ini-tok\n")",
         {"lk-ini-tok"}},
        {"commented out over several lines",
         "# secrets:\n#   - lk-cblock-1\n#   - lk-cblock-2\n",
         "",
         {"lk-cblock-1", "lk-cblock-2"}},
        {"repeated secret key",
         "vault:\n  token: lk-dup-1\n  token: lk-dup-2\n",
         "",
         {"lk-dup-1", "lk-dup-2"}},
        {"commented out",
         "# api_token: lk-comment-tok\nkept: 1 # old password: lk-trail-pw\n",
         "",
         {"lk-comment-tok", "lk-trail-pw"}},
    };
    // Values that name a secret's place or id, and a setting of the agent.
    const std::string controls_yaml =
        "url: https://cp.example.com\ntoken_url: https://auth.example.com/oauth/token\n"
        "key_id: kid-visible-7\naccess_key_id: AKIAVISIBLE9\nsecret_name: prod-db-creds\n"
        "password_file: /etc/opt/pw-file.txt\nheartbeat:\n  full_interval_seconds: 3600\n"
        "extra:\n  note: first\n  note: second\n";
    const std::string controls_json =
        R"("url": "https://cp.example.com", "token_url": "https://auth.example.com/oauth/token",)"
        "\n  "
        R"("key_id": "kid-visible-7", "access_key_id": "AKIAVISIBLE9",)"
        "\n  "
        R"("secret_name": "prod-db-creds", "password_file": "/etc/opt/pw-file.txt",)"
        "\n  "
        R"("heartbeat": {"full_interval_seconds": 3600}, "agent_id": "a-1")";
    const std::vector<std::string> place_values = {"https://cp.example.com",
                                                   "https://auth.example.com/oauth/token",
                                                   "kid-visible-7",
                                                   "AKIAVISIBLE9",
                                                   "prod-db-creds",
                                                   "/etc/opt/pw-file.txt",
                                                   "PATH=/usr/bin",
                                                   "channel=ops",
                                                   "svc-user"};
    const std::vector<std::string> place_keys = {"token_url", "key_id", "access_key_id",
                                                 "secret_name", "password_file"};
    std::string yaml = controls_yaml;
    std::string json = "{" + controls_json;
    for (const auto& f : forms) {
        yaml += f.yaml;
        if (!f.json.empty()) json += ",\n  " + f.json;
    }
    const std::string json_ok = json + "\n}\n";
    const std::string json_broken = json + "\n";  // never closed: neither reader takes it

    struct Files {
        const char* name;
        std::string config, policy, identity;
        const char* structured;  // a line the member has only when its file parsed
    };
    const std::vector<Files> runs = {
        {"yaml that parses, yaml that does not, json that parses", yaml, "broken: a: b\n" + yaml,
         json_ok, "service:\n  <REDACTED-3>: <REDACTED>\n  <REDACTED-4>: <REDACTED>\n"},
        {"json that does not parse, as configuration and identity", json_broken, json_broken,
         json_broken, nullptr},
    };
    for (const auto& files : runs) {
        SCOPED_TRACE(files.name);
        const fs::path etc = tmp_.path / "etc";
        fs::remove_all(etc);
        fs::create_directories(etc);
        write(etc / "config.yaml", files.config);
        write(etc / "policy.yaml", files.policy);
        write(etc / "identity.json", files.identity);
        rd::types::BundleSpec spec;
        spec.config_dir = etc.string();
        spec.output_dir = (tmp_.path / "out").string();
        auto r = run(spec);
        ASSERT_TRUE(r) << r.error().to_string();
        ASSERT_EQ(sh("tar -tzf '" + r->path + "' | wc -l"), "13\n");
        const std::string everything = sh("tar -xzOf '" + r->path + "'");
        for (const auto& f : forms)
            for (const auto& secret : f.secrets)
                EXPECT_EQ(everything.find(secret), std::string::npos) << f.name << ": " << secret;
        for (const char* member :
             {"config/config.yaml", "config/policy.yaml", "identity/identity.json"}) {
            const std::string text = sh("tar -xzOf '" + r->path + "' " + member);
            for (const auto& value : place_values)
                EXPECT_EQ(text.find(value), std::string::npos) << member << ": " << value << "\n"
                                                               << text;
            for (const auto& key : place_keys)
                EXPECT_NE(text.find(key), std::string::npos) << member << ": " << key << "\n"
                                                             << text;
            // A key under "heartbeat" shows only in the file whose settings lie there.
            EXPECT_EQ(text.find("full_interval_seconds") != std::string::npos,
                      std::string_view(member) == "config/config.yaml")
                << member << "\n"
                << text;
            EXPECT_NE(text.find("<REDACTED>"), std::string::npos) << member;
        }
        const std::string config = sh("tar -xzOf '" + r->path + "' config/config.yaml");
        if (files.structured != nullptr) {
            EXPECT_NE(config.find(files.structured), std::string::npos) << config;
            EXPECT_NE(
                config.find("extra:\n  <REDACTED-1>: <REDACTED>\n  <REDACTED-2>: <REDACTED>\n"),
                std::string::npos)
                << config;
            EXPECT_NE(config.find("heartbeat:\n  full_interval_seconds: 3600\n"), std::string::npos)
                << config;
        } else {
            EXPECT_EQ(config.find("3600"), std::string::npos) << config;
        }
    }
}

TEST_F(BundleRun, RefusedUploadUrlWritesNothingAndMissingFilesAreStubs) {
    const fs::path out = tmp_.path / "never";
    rd::types::BundleSpec spec;
    spec.output_dir = out.string();
    spec.upload_url = "http://upload.example.com/b";
    auto r = run(spec);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "Upload: upload_url must use https");
    EXPECT_FALSE(fs::exists(out));

    rd::types::BundleSpec local;
    local.output_dir = out.string();
    local.config_dir = (tmp_.path / "missing").string();
    auto ok = run(local);
    ASSERT_TRUE(ok) << ok.error().to_string();
    EXPECT_TRUE(fs::path(ok->path).filename().string().ends_with("-adhoc.tar.gz"));
    EXPECT_EQ(sh("tar -xzOf '" + ok->path + "' identity/identity.json"),
              "<NOT AVAILABLE: No such file or directory (os error 2)>\n");
    // A directory in a file's place fails as a read does.
    fs::create_directories(tmp_.path / "dirs" / "config.yaml");
    local.config_dir = (tmp_.path / "dirs").string();
    auto dir = run(local);
    ASSERT_TRUE(dir) << dir.error().to_string();
    EXPECT_EQ(sh("tar -xzOf '" + dir->path + "' config/config.yaml"),
              "<NOT AVAILABLE: Is a directory (os error 21)>\n");
}

// A FIFO nobody writes, a link to /dev/zero and an oversized file among the collected
// files: none is read, each leaves a note in its member, and the run ends with its bundle.
TEST_F(BundleRun, SpecialAndOversizedFilesAreNotedNotRead) {
    const fs::path etc = tmp_.path / "etc";
    fs::create_directories(etc);
    ASSERT_EQ(::mkfifo((etc / "policy.yaml").c_str(), 0600), 0);
    fs::create_symlink("/dev/zero", etc / "config.yaml");
    {
        std::ofstream big(etc / "identity.json", std::ios::binary);
        big << "{\"bootstrap_token\": \"tok\"}";
    }
    fs::resize_file(etc / "identity.json", rd::collect::kMaxFileBytes + 1);
    rd::types::BundleSpec spec;
    spec.config_dir = etc.string();
    spec.output_dir = (tmp_.path / "out").string();
    auto r = run(spec);
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(r->entry_count, 13u);
    auto member = [&](const char* m) { return sh("tar -xzOf '" + r->path + "' " + m); };
    EXPECT_EQ(member("config/config.yaml"), "<NOT AVAILABLE: not a regular file>\n");
    EXPECT_EQ(member("config/policy.yaml"), "<NOT AVAILABLE: not a regular file>\n");
    EXPECT_EQ(member("identity/identity.json"), "<NOT AVAILABLE: larger than 8388608 bytes>\n");
    EXPECT_LT(r->size_bytes, 1024u * 1024u);
}

TEST(Collectors, NoProgramStartsAfterTheCollectionsDeadline) {
    auto p = rd::redaction::RedactionPipeline::default_pipeline();
    ASSERT_TRUE(p);
    const auto past = std::chrono::steady_clock::now() - std::chrono::seconds(1);
    auto sys = rd::collect::sysinfo::collect({}, *p, past);
    ASSERT_EQ(sys.size(), 7u);
    EXPECT_EQ(sys[0].path, "sysinfo/uname.txt");
    EXPECT_EQ(sys[0].data,
              "<NOT AVAILABLE: Subprocess `uname` failed: not started: the collection's time is "
              "up>\n");
    for (const auto& e : sys) EXPECT_TRUE(e.data.starts_with("<NOT AVAILABLE: ")) << e.path;
    auto journal = rd::collect::journal::collect({}, *p, past);
    ASSERT_EQ(journal.size(), 1u);
    EXPECT_EQ(journal[0].data,
              "<NOT AVAILABLE: Subprocess `journalctl` failed: not started: the collection's "
              "time is up>\n");
}

// Two collections with the same id within the same second: the second bundle takes the
// next name, and each result's checksum and size are those of the file it names.
TEST_F(BundleRun, SameIdInTheSameSecondNeverReplacesABundle) {
    rmm_agent_api::ManualClock clock;
    clock.set_unix_seconds(1773562502);  // 2026-03-15 08:15:02 UTC
    const fs::path out = tmp_.path / "out";
    std::vector<rd::types::BundleResult> results;
    for (int i = 0; i < 3; ++i) {
        rd::types::BundleSpec spec;
        spec.output_dir = out.string();
        spec.config_dir = (tmp_.path / "none").string();
        spec.bundle_id = "same";
        spec.time = &clock;
        auto r = run(spec);
        ASSERT_TRUE(r) << r.error().to_string();
        results.push_back(*r);
    }
    const std::string stem = (out / "veltrane-agent-server-20260315T081502Z-same").string();
    EXPECT_EQ(results[0].path, stem + ".tar.gz");
    EXPECT_EQ(results[1].path, stem + ".2.tar.gz");
    EXPECT_EQ(results[2].path, stem + ".3.tar.gz");
    for (const auto& r : results) {
        EXPECT_EQ(sh("sha256sum '" + r.path + "' | cut -d' ' -f1"), r.sha256 + "\n") << r.path;
        EXPECT_EQ(fs::file_size(r.path), r.size_bytes) << r.path;
        EXPECT_EQ(sh("tar -tzf '" + r.path + "' | wc -l"), "13\n") << r.path;
    }
    // A partial another run is writing under the first name is left alone as well.
    const fs::path busy = out / "veltrane-agent-server-20260315T081502Z-busy.tar.gz.partial";
    const int fd = ::open(busy.c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);
    rd::types::BundleSpec spec;
    spec.output_dir = out.string();
    spec.config_dir = (tmp_.path / "none").string();
    spec.bundle_id = "busy";
    spec.time = &clock;
    auto r = run(spec);
    ::close(fd);
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(fs::path(r->path).filename(), "veltrane-agent-server-20260315T081502Z-busy.2.tar.gz");
    EXPECT_TRUE(fs::exists(busy));
}

// The bundle file's own safety: a link planted at the partial name is not written through,
// an operator's existing directory keeps its mode, and an id too long for a file name is cut
// so that the bundle is still written.
TEST_F(BundleRun, PlantedLinkExistingDirectoryAndLongId) {
    rmm_agent_api::ManualClock clock;
    clock.set_unix_seconds(1773562502);
    const fs::path out = tmp_.path / "shared";
    fs::create_directories(out);
    ::chmod(out.c_str(), 0755);
    write(tmp_.path / "victim", "keep");
    fs::create_symlink(tmp_.path / "victim",
                       out / "veltrane-agent-server-20260315T081502Z-x.tar.gz.partial");
    rd::types::BundleSpec spec;
    spec.output_dir = out.string();
    spec.config_dir = (tmp_.path / "none").string();
    spec.bundle_id = "x";
    spec.time = &clock;
    auto r = run(spec);
    ASSERT_TRUE(r) << r.error().to_string();
    std::ifstream victim(tmp_.path / "victim");
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(victim)), {}), "keep");
    struct stat st {};
    ASSERT_EQ(::stat(r->path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(out.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);

    spec.bundle_id = std::string(300, 'L');
    auto long_id = run(spec);
    ASSERT_TRUE(long_id) << long_id.error().to_string();
    EXPECT_EQ(fs::path(long_id->path).filename(),
              "veltrane-agent-server-20260315T081502Z-" + std::string(64, 'L') + ".tar.gz");
    EXPECT_EQ(long_id->bundle_id, std::string(300, 'L'));
}

// The collectors run off the runtime's threads: with a single worker, a task on it answers
// while a collected program waits for that answer.
TEST(BundleRunThreads, CollectionLeavesTheRuntimeFree) {
    TempDir tmp;
    const fs::path bin = tmp.path / "bin";
    fs::create_directories(bin);
    const std::string started = (tmp.path / "started").string();
    const std::string answered = (tmp.path / "answered").string();
    write(bin / "uname", "#!/bin/sh\ntouch '" + started + "'\ni=0\nwhile [ ! -e '" + answered +
                             "' ] && [ $i -lt 200 ]; do sleep 0.1; i=$((i+1)); done\n"
                             "[ -e '" +
                             answered + "' ] && echo served\n");
    fs::permissions(bin / "uname", fs::perms::owner_all);
    const std::string old_path = ::getenv("PATH") ? ::getenv("PATH") : "";
    ::setenv("PATH", (bin.string() + ":" + old_path).c_str(), 1);
    auto rt = rmm_base::rt::Runtime::create({.worker_threads = 1});
    ASSERT_TRUE(rt);
    auto answer = [started, answered]() -> boost::asio::awaitable<void> {
        for (int i = 0; i < 2000 && !fs::exists(started); ++i)
            co_await rmm_base::rt::sleep(std::chrono::milliseconds(10));
        write(answered, "");
    };
    boost::asio::co_spawn((*rt)->executor(), answer(), boost::asio::detached);
    rd::types::BundleSpec spec;
    spec.output_dir = (tmp.path / "out").string();
    spec.config_dir = (tmp.path / "none").string();
    auto op = rd::run_bundle(spec);
    auto r = (*rt)->block_on(std::move(op));
    ::setenv("PATH", old_path.c_str(), 1);
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(sh("tar -xzOf '" + r->path + "' sysinfo/uname.txt"), "served\n");
}

TEST(BundleName, TimeStampAndSanitisedId) {
    using namespace std::chrono;
    const auto t = sys_days{year{2026} / 3 / 15} + hours{8} + minutes{15} + seconds{2};
    EXPECT_EQ(rd::bundle::bundle_file_name(t, std::nullopt),
              "veltrane-agent-server-20260315T081502Z-adhoc.tar.gz");
    EXPECT_EQ(rd::bundle::bundle_file_name(t, std::string()),
              "veltrane-agent-server-20260315T081502Z-.tar.gz");
    EXPECT_EQ(rd::bundle::sanitize_bundle_id("a b/c\xC3\xA9.d-E9"), "a_b_c__d-E9");
    EXPECT_EQ(rd::bundle::sanitize_bundle_id("../../etc/passwd"), "______etc_passwd");
    EXPECT_EQ(rd::bundle::sanitize_bundle_id(std::string(100, 'x')), std::string(64, 'x'));
}

TEST(BundleSweep, KeepsNewestSparesLockedPartialsAndForeignFiles) {
    TempDir tmp;
    const auto now = fs::file_time_type::clock::now();
    for (int i = 0; i < 12; ++i) {
        const fs::path p =
            tmp.path / ("veltrane-agent-server-2026010" + std::to_string(i % 10) + "T00000" +
                        std::to_string(i / 10) + "Z-b" + std::to_string(i) + ".tar.gz");
        write(p, "x");
        fs::last_write_time(p, now - std::chrono::hours(12 - i));
    }
    write(tmp.path / "other-backup.tar.gz", "foreign");
    fs::last_write_time(tmp.path / "other-backup.tar.gz", now - std::chrono::hours(100));
    write(tmp.path / "someone-else.partial", "foreign");
    for (int i = 0; i < 3; ++i)
        write(tmp.path / ("veltrane-agent-server-p" + std::to_string(i) + ".tar.gz.partial"), "p");
    const fs::path locked = tmp.path / "veltrane-agent-server-p1.tar.gz.partial";
    const int fd = ::open(locked.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);

    rd::bundle::sweep_output_dir(tmp.path.string(), 10);
    ::close(fd);
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(tmp.path)) left.push_back(e.path().filename());
    std::sort(left.begin(), left.end());
    std::vector<std::string> want = {"other-backup.tar.gz", "someone-else.partial",
                                     "veltrane-agent-server-p1.tar.gz.partial"};
    for (int i = 2; i < 12; ++i)
        want.push_back("veltrane-agent-server-2026010" + std::to_string(i % 10) + "T00000" +
                       std::to_string(i / 10) + "Z-b" + std::to_string(i) + ".tar.gz");
    std::sort(want.begin(), want.end());
    EXPECT_EQ(left, want);
    rd::bundle::sweep_output_dir((tmp.path / "absent").string(), 10);  // nothing to do

    const fs::path empty = tmp.path / "empty";
    write(empty, "");
    EXPECT_EQ(rd::bundle::sha256_file(empty).value(),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(Collectors, ProgramFailuresAndIdentityStrip) {
    using rd::collect::run_captured;
    auto missing = run_captured("no-such-program-here", {});
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().to_string().starts_with(
        "Subprocess `no-such-program-here` failed: spawn: "))
        << missing.error().to_string();
    auto failed = run_captured("sh", {"-c", "echo out; echo '  oops  ' >&2; exit 3"});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().to_string(), "Subprocess `sh` failed: exit Some(3); stderr=oops");
    auto killed = run_captured("sh", {"-c", "kill -9 $$"});
    ASSERT_FALSE(killed);
    EXPECT_EQ(killed.error().to_string(), "Subprocess `sh` failed: exit None; stderr=");
    // A flood on standard error is kept to its cap.
    auto noisy = run_captured("sh", {"-c", "head -c 1000000 /dev/zero | tr '\\0' e >&2; exit 1"});
    ASSERT_FALSE(noisy);
    EXPECT_LE(noisy.error().to_string().size(), 64u * 1024u + 100u);
    // Standard output beyond its cap is dropped, and the program still ends.
    auto flood =
        run_captured("sh", {"-c", "head -c 300000 /dev/zero"}, std::chrono::seconds(60), 100000);
    ASSERT_TRUE(flood);
    EXPECT_EQ(flood->size(), 100000u);
    auto ok = run_captured("sh", {"-c", "echo out; echo err >&2"});
    ASSERT_TRUE(ok);
    EXPECT_EQ(*ok, "out\n");
    // A program that never ends: its group is killed at the limit.
    const auto start = std::chrono::steady_clock::now();
    auto hung = run_captured("sh", {"-c", "sleep 300 & sleep 300"}, std::chrono::seconds(1));
    ASSERT_FALSE(hung);
    EXPECT_EQ(hung.error().to_string(), "Subprocess `sh` failed: timed out after 1s");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));

    nlohmann::json id = nlohmann::json::parse(
        R"({"bootstrap_token":{"a":1},"Bootstrap_Token":"kept","list":[{"refresh_token":"r"}],)"
        R"("tpm_auth_value":5,"agent_id":"x"})");
    rd::collect::identity::strip_sensitive(id);
    EXPECT_EQ(id.dump(),
              R"({"Bootstrap_Token":"kept","agent_id":"x","bootstrap_token":"<REDACTED>",)"
              R"("list":[{"refresh_token":"<REDACTED>"}],"tpm_auth_value":"<REDACTED>"})");
}

namespace {
struct FakeQueue : rd::types::TelemetrySnapshotSource {
    tl::expected<std::vector<rd::types::QueueRow>, std::string> snapshot(std::uint32_t) override {
        return std::vector<rd::types::QueueRow>{{7, "metric", R"({"v":1})", 1700, 2},
                                                {8, "alert", "not json", 1701, 0}};
    }
};
struct BrokenQueue : rd::types::TelemetrySnapshotSource {
    tl::expected<std::vector<rd::types::QueueRow>, std::string> snapshot(std::uint32_t) override {
        return tl::unexpected(std::string("database is locked"));
    }
};
}  // namespace

TEST(Collectors, TelemetrySnapshotRows) {
    auto p = rd::redaction::RedactionPipeline::default_pipeline();
    ASSERT_TRUE(p);
    auto rows = rd::collect::telemetry::collect({}, *p, std::make_shared<FakeQueue>());
    ASSERT_TRUE(rows);
    EXPECT_EQ((*rows)[0].data,
              "{\"enqueued_at_ms\":1700,\"id\":7,\"kind\":\"metric\",\"payload\":{\"v\":1},"
              "\"retry_count\":2}\n{\"enqueued_at_ms\":1701,\"id\":8,\"kind\":\"alert\","
              "\"payload\":null,\"retry_count\":0}\n");
    auto broken = rd::collect::telemetry::collect({}, *p, std::make_shared<BrokenQueue>());
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().to_string(), "Telemetry cache: database is locked");
}
