// The agent's own files in a bundle: only the settings the agent reads keep their values,
// whatever form a secret takes; the other members by the key set of the pipeline. The table of
// settings against the policy reader it stands for.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include <rmm_base/rt.hpp>
#include <rmm_base/sandbox/policy.hpp>

#include "bundle_files.hpp"
#include "rmm_diagnostic/run.hpp"
#include "rmm_diagnostic/secret_keys.hpp"
#include "rmm_diagnostic/settings_keys.hpp"
#include "rmm_testing/settings_shape.hpp"

namespace fs = std::filesystem;
namespace rd = rmm_diagnostic;
namespace redaction = rmm_diagnostic::redaction;

namespace {

using diag_test::sh;
using diag_test::write;

// A program of the system information found first on the search path, for one test.
class FakeProgram {
  public:
    FakeProgram(const fs::path& bin, const std::string& name, const std::string& output)
        : old_path_(std::getenv("PATH") != nullptr ? std::getenv("PATH") : "") {
        fs::create_directories(bin);
        write(bin / "out.txt", output);
        write(bin / name, "#!/bin/sh\ncat '" + (bin / "out.txt").string() + "'\n");
        fs::permissions(bin / name, fs::perms::owner_all);
        ::setenv("PATH", (bin.string() + ":" + old_path_).c_str(), 1);
    }
    ~FakeProgram() { ::setenv("PATH", old_path_.c_str(), 1); }
    FakeProgram(const FakeProgram&) = delete;
    FakeProgram& operator=(const FakeProgram&) = delete;

  private:
    std::string old_path_;
};

struct Alerts : rd::types::AlertHistorySource {
    std::vector<std::string> records;
    tl::expected<std::vector<std::string>, std::string> recent(std::uint32_t) override {
        return records;
    }
};

using rmm_testing::document_at;
using rmm_testing::leaf_count;

}  // namespace

// Every form a secret took in the agent's own files, in files that parse and in files that do
// not, and the same names in program output and alert records: no value of them anywhere in
// the archive. The settings the agent reads keep their values where their file parses; keys,
// misspelt ones included, stay visible everywhere.
TEST(OwnFilesBundle, EveryFormLeavesNoValueInClearAndSettingsStayReadable) {
    struct Form {
        const char* name;
        std::string yaml;
        std::vector<std::string> secrets;
    };
    const std::vector<Form> forms = {
        {"a name ending in pass",
         "smtp_pass: lk-smtp-1\nredisPass: lk-redis-2\n",
         {"lk-smtp-1", "lk-redis-2"}},
        {"a longer one", "ldap_bind_pass: lk-ldap-3\n", {"lk-ldap-3"}},
        {"names ending in key",
         "ssh_key: lk-ssh-4\napp_key: lk-app-5\ndeploy_key: lk-deploy-6\nlicense_key: lk-lic-7\n"
         "preshared_key: lk-psk-8\nsubscription_key: lk-sub-9\n"
         "Ocp-Apim-Subscription-Key: lk-ocp-10\n",
         {"lk-ssh-4", "lk-app-5", "lk-deploy-6", "lk-lic-7", "lk-psk-8", "lk-sub-9", "lk-ocp-10"}},
        {"passcode, pin, session id",
         "passcode: lk-passcode-11\npin: 9081726354\nsession_id: lk-sess-13\n",
         {"lk-passcode-11", "9081726354", "lk-sess-13"}},
        {"pairs in a list of lists", "pairs: [[password, lk-pairs-14]]\n", {"lk-pairs-14"}},
        {"an option and its value as list items",
         "args: [\"--db-pass\", \"lk-args-15\"]\n",
         {"lk-args-15"}},
        {"a name and a value", "env:\n  - name: API_TOKEN\n    value: lk-env-16\n", {"lk-env-16"}},
        {"a url without a user name",
         "cache_url: redis://:lk-redispw-17@cache:6379/0\n",
         {"lk-redispw-17"}},
        {"a flow mapping behind an anchor",
         "cfg_a: &x {password: lk-anchor-18}\n",
         {"lk-anchor-18"}},
        {"a flow mapping behind a tag", "cfg_b: !!map {api_token: lk-tag-19}\n", {"lk-tag-19"}},
        {"an anchored flow mapping in a list",
         "items:\n  - &y {secret: lk-seqanchor-20}\n",
         {"lk-seqanchor-20"}},
        {"the second line of a flow value",
         "creds: {password: lk-flow-21\n   lk-flow-22}\n",
         {"lk-flow-21", "lk-flow-22"}},
        {"an assignment commented out", "#DB_PASSWORD=lk-hash-23\n", {"lk-hash-23"}},
        {"a trailing comment", "retry: 3 #token=lk-trail-24\n", {"lk-trail-24"}},
        {"a merge key",
         "base: &b {user: lk-user-25, password: lk-merge-25}\nsvc:\n  <<: *b\n",
         {"lk-user-25", "lk-merge-25"}},
        {"nested under an unknown key", "extra:\n  deep:\n    - {k: lk-deep-26}\n", {"lk-deep-26"}},
        {"a misspelt or recased setting", "Log_Level: lk-case-28\n", {"lk-case-28"}},
        {"a block literal",
         "notes: |\n  lk-block-29\n\n  lk-block-30\n",
         {"lk-block-29", "lk-block-30"}},
        {"a quoted value with its escape", "quoted: 'it''s lk-quoted-31'\n", {"lk-quoted-31"}},
        {"a key that is a collection",
         "? [lk-complexkey-32]\n: lk-complexval-33\n",
         {"lk-complexkey-32", "lk-complexval-33"}},
    };
    const std::string settings =
        "log_level: debug\ntelemetry:\n  flush_interval_seconds: 45\n"
        "  flush_interval_secnds: lk-misspelt-27\n  cache_path: /srv/agent/telemetry.db\n"
        "heartbeat:\n  light_interval_seconds: 61\n";
    std::string config = settings;
    for (const auto& f : forms) config += f.yaml;
    // Two documents: the settings, then every form.
    const std::string policy =
        "execution:\n  default_user: runner\n  shells:\n    bash: {enabled: true, path: "
        "/bin/bash}\n"
        "  env_whitelist: [PATH, LANG]\n---\n" +
        config;
    const std::string identity =
        R"({"agent_id": "a-77", "tenant_id": "t-5", "signing_key_id": "kid-9",)"
        R"( "smtp_pass": "lk-id-1", "ssh_key": "lk-id-2", "pin": 7302519846,)"
        R"( "session_id": "lk-id-4", "nested": {"agent_id": "lk-id-5"},)"
        R"( "args": ["--db-pass", "lk-id-6"], "cache_url": "redis://:lk-id-7@cache:6379/0")";
    const std::vector<std::string> identity_secrets = {
        "lk-id-1", "lk-id-2", "7302519846", "lk-id-4", "lk-id-5", "lk-id-6", "lk-id-7"};
    // The same names in program output and alert records.
    const std::string program_output =
        "SMTP_PASS=lk-u-1 redisPass: lk-u-2\nOcp-Apim-Subscription-Key: lk-u-3\n"
        "session_id=lk-u-4 PIN=lk-u-5 deploy_key: lk-u-6\nredis://:lk-u-7@cache:6379/0\n";
    auto alerts = std::make_shared<Alerts>();
    alerts->records = {R"({"id":"a1","rule":"r","severity":"warning","fired_at_ms":1,)"
                       R"("context":{"license_key":"lk-a-1","passcode":"lk-a-2","pin":6152437089,)"
                       R"("note":"ldap_bind_pass: lk-a-3"}})"};
    std::vector<std::string> pipeline_secrets = {"lk-u-1", "lk-u-2",     "lk-u-3", "lk-u-4",
                                                 "lk-u-5", "lk-u-6",     "lk-u-7", "lk-a-1",
                                                 "lk-a-2", "6152437089", "lk-a-3"};

    struct Files {
        const char* name;
        std::string config, policy, identity;
        bool parses;
    };
    const std::vector<Files> runs = {
        {"files that parse", config, policy, identity + "}\n", true},
        {"files that do not parse", "broken: [never closed\n" + config, "a: b: c\n" + policy,
         identity + "\n", false},
    };
    for (const auto& files : runs) {
        SCOPED_TRACE(files.name);
        diag_test::TempDir tmp("diag-settings");
        FakeProgram uname(tmp.path / "bin", "uname", program_output);
        const fs::path etc = tmp.path / "etc";
        fs::create_directories(etc);
        write(etc / "config.yaml", files.config);
        write(etc / "policy.yaml", files.policy);
        write(etc / "identity.json", files.identity);
        rd::types::BundleSpec spec;
        spec.config_dir = etc.string();
        spec.output_dir = (tmp.path / "out").string();
        auto rt = rmm_base::rt::Runtime::create();
        ASSERT_TRUE(rt);
        auto op = rd::run_bundle(spec, nullptr, alerts);
        auto r = (*rt)->block_on(std::move(op));
        ASSERT_TRUE(r) << r.error().to_string();
        auto member = [&](const char* m) { return sh("tar -xzOf '" + r->path + "' " + m); };
        const std::string everything = sh("tar -xzOf '" + r->path + "'");
        ASSERT_NE(member("sysinfo/uname.txt").find("SMTP_PASS="), std::string::npos);
        for (const auto& f : forms)
            for (const auto& secret : f.secrets)
                EXPECT_EQ(everything.find(secret), std::string::npos) << f.name << ": " << secret;
        for (const auto& secret : identity_secrets)
            EXPECT_EQ(everything.find(secret), std::string::npos) << secret;
        for (const auto& secret : pipeline_secrets)
            EXPECT_EQ(everything.find(secret), std::string::npos) << secret;
        EXPECT_EQ(everything.find("lk-misspelt-27"), std::string::npos);

        const std::string config_member = member("config/config.yaml");
        const std::string policy_member = member("config/policy.yaml");
        const std::string identity_member = member("identity/identity.json");
        for (const std::string* text : {&config_member, &policy_member}) {
            for (const char* key : {"flush_interval_secnds", "Log_Level", "smtp_pass",
                                    "Ocp-Apim-Subscription-Key", "session_id", "cfg_a"})
                EXPECT_NE(text->find(key), std::string::npos) << key << "\n" << *text;
        }
        for (const char* key : {"\"smtp_pass\"", "\"nested\"", "\"agent_id\""})
            EXPECT_NE(identity_member.find(key), std::string::npos) << key << identity_member;
        const std::vector<std::pair<const std::string*, std::string>> readable = {
            {&config_member, "log_level: debug\n"},
            {&config_member, "  flush_interval_seconds: 45\n"},
            {&config_member, "  cache_path: /srv/agent/telemetry.db\n"},
            {&config_member, "  light_interval_seconds: 61\n"},
            {&policy_member, "  default_user: runner\n"},
            {&policy_member, "      path: /bin/bash\n"},
            {&policy_member, "    - LANG\n"},
            {&identity_member, "\"agent_id\": \"a-77\""},
            {&identity_member, "\"tenant_id\": \"t-5\""},
            {&identity_member, "\"signing_key_id\": \"kid-9\""},
        };
        for (const auto& [text, line] : readable) {
            if (files.parses)
                EXPECT_NE(text->find(line), std::string::npos) << line << "\n" << *text;
            else
                EXPECT_EQ(text->find(line), std::string::npos) << line << "\n" << *text;
        }
        // The settings of one file are not read from another.
        EXPECT_EQ(policy_member.find("/srv/agent/telemetry.db"), std::string::npos);
    }
}

// Through the structure: the scalars at a setting's key path stay, every other one goes;
// keys, anchors, merge keys, documents, standard tags and the keys of a collection-valued key
// stay as structure, a tag of the file's own goes. A node aliases share is redacted wherever it
// stands once any of its places is not a setting.
TEST(SettingsStructure, OnlyTheReadSettingsKeepTheirValues) {
    const std::string_view readable[] = {"a.b", "list", "c"};
    const auto out = redaction::redact_yaml_structure(
        "a:\n  b: kept\n  b2: gone\n  \"b.c\": gone\nlist: [x, y, [z]]\n"
        "\"a.b\": gone\nc: &s shared\nd: *s\ne: ~\nf: ''\ng: !Sup3r\n!mine h: !!str i\n"
        "? [k1, k2]\n: gone\n---\na: {b: 2, <<: {b: 3}}\n",
        readable);
    ASSERT_TRUE(out);
    EXPECT_EQ(*out,
              "---\na:\n  b: kept\n  b2: <REDACTED>\n  b.c: <REDACTED>\nlist:\n  - x\n  - y\n"
              "  -\n    - z\na.b: <REDACTED>\nc: &1 <REDACTED>\nd: *1\ne: ~\nf: <REDACTED>\n"
              "g: <REDACTED>\nh: !<tag:yaml.org,2002:str> <REDACTED>\n"
              "? - <REDACTED>\n  - <REDACTED>\n: <REDACTED>\n---\na:\n  b: 2\n  <<:\n"
              "    b: <REDACTED>\n");
    EXPECT_FALSE(redaction::redact_yaml_structure("a: b: c\n", readable));
    EXPECT_FALSE(redaction::redact_yaml_structure("# only a comment\n", readable));

    nlohmann::json doc = nlohmann::json::parse(
        R"({"a": {"b": "kept", "c": 5, "d": null}, "list": ["x", {"k": "gone"}], "c": true,)"
        R"( "e": [1.5, false]})");
    redaction::redact_json_structure(doc, readable);
    EXPECT_EQ(doc.dump(), R"({"a":{"b":"kept","c":"<REDACTED>","d":null},)"
                          R"("c":true,"e":["<REDACTED>","<REDACTED>"],)"
                          R"("list":["x",{"k":"<REDACTED>"}]})");
}

// The table of policy.yaml's settings is what the policy reader reads: each of its paths is
// read (a value of the wrong kind there is refused, naming the path), and the policy has as
// many fields as the table has paths, so that a field the reader gains fails here until its
// key is added (or judged secret and left out, with this count adjusted).
TEST(SettingsKeys, PolicyTableIsWhatThePolicyReaderReads) {
    for (std::string_view path : redaction::kPolicyReadableKeys) {
        auto parsed = rmm_base::sandbox::policy::parse_policy(document_at(path, "{x: 1}"));
        ASSERT_FALSE(parsed) << path;
        EXPECT_TRUE(parsed.error().starts_with(std::string(path) + ": invalid type: map"))
            << path << ": " << parsed.error();
    }
    EXPECT_EQ(leaf_count<rmm_base::sandbox::types::Policy>(),
              std::size(redaction::kPolicyReadableKeys))
        << "the execution policy's fields changed: update the policy table of settings_keys.hpp";
    // A key beside them is not read: the reader skips it whatever its value.
    EXPECT_TRUE(rmm_base::sandbox::policy::parse_policy(
        rmm_base::sandbox::policy::builtin_policy_yaml() + "  note: {x: 1}\n"));
}
