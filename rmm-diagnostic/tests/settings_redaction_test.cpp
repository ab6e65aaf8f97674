// The agent's own files in a bundle: only the settings the agent reads keep their values,
// whatever form a secret takes; the other members by the key set of the pipeline. The table of
// settings against the policy reader it stands for.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <yaml-cpp/yaml.h>
#include <nlohmann/json.hpp>

#include <rmm_base/log.hpp>

#include <rmm_base/rt.hpp>
#include <rmm_base/sandbox/policy.hpp>

#include "bundle_files.hpp"
#include "redaction_oracle_own_files.hpp"
#include "rmm_diagnostic/own_files.hpp"
#include "rmm_diagnostic/run.hpp"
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
        write(bin / (name + ".out"), output);
        write(bin / name, "#!/bin/sh\ncat '" + (bin / (name + ".out")).string() + "'\n");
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

// A bundle of the agent's own files, written to `dir`/etc; its archive's path (empty when the
// run failed, which it reports).
std::string own_files_bundle(const fs::path& dir, const std::string& config,
                             const std::string& policy, const std::string& identity,
                             std::shared_ptr<Alerts> alerts = nullptr) {
    const fs::path etc = dir / "etc";
    fs::create_directories(etc);
    write(etc / "config.yaml", config);
    write(etc / "policy.yaml", policy);
    write(etc / "identity.json", identity);
    rd::types::BundleSpec spec;
    spec.config_dir = etc.string();
    spec.output_dir = (dir / "out").string();
    auto rt = rmm_base::rt::Runtime::create();
    if (!rt) {
        ADD_FAILURE() << rt.error().to_string();
        return {};
    }
    auto op = rd::run_bundle(spec, nullptr, std::move(alerts));
    auto r = (*rt)->block_on(std::move(op));
    if (!r) {
        ADD_FAILURE() << r.error().to_string();
        return {};
    }
    return r->path;
}

// A bundle of the agent's own files whose journal and system information are the given
// program outputs: the archive's members as read back (`everything` empty when the run failed).
struct ReadBundle {
    std::string archive;
    std::string everything;
    std::string member(const char* name) const { return sh("tar -xzOf '" + archive + "' " + name); }
};

ReadBundle bundle_of_outputs(const fs::path& dir, const std::string& journal,
                             const std::string& uname, const std::string& config,
                             const std::string& policy, const std::string& identity) {
    FakeProgram journalctl(dir / "bin", "journalctl", journal);
    FakeProgram uname_program(dir / "bin", "uname", uname);
    ReadBundle out;
    out.archive = own_files_bundle(dir, config, policy, identity);
    if (!out.archive.empty()) out.everything = sh("tar -xzOf '" + out.archive + "'");
    return out;
}

// The settings both tests' files hold, and lines only a member whose file parsed has: readable
// where it parsed, gone where it did not.
void expect_settings(const std::string& config, const std::string& policy,
                     const std::string& identity, bool parses,
                     const std::vector<std::string>& identity_lines) {
    std::vector<std::pair<const std::string*, std::string>> readable = {
        {&config, "log_level: debug\n"},
        {&config, "  flush_interval_seconds: 45\n"},
        {&config, "  cache_path: /srv/agent/telemetry.db\n"},
        {&config, "  light_interval_seconds: 61\n"},
        {&policy, "  default_user: runner\n"},
        {&policy, "      path: /bin/bash\n"},
        {&policy, "    - LANG\n"},
    };
    for (const auto& line : identity_lines) readable.emplace_back(&identity, line);
    for (const auto& [text, line] : readable) {
        if (parses)
            EXPECT_NE(text->find(line), std::string::npos) << line << "\n" << *text;
        else
            EXPECT_EQ(text->find(line), std::string::npos) << line << "\n" << *text;
    }
}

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
        const std::string archive =
            own_files_bundle(tmp.path, files.config, files.policy, files.identity, alerts);
        ASSERT_FALSE(archive.empty());
        auto member = [&](const char* m) { return sh("tar -xzOf '" + archive + "' " + m); };
        const std::string everything = sh("tar -xzOf '" + archive + "'");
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
            for (const char* key :
                 {"Log_Level", "smtp_pass", "Ocp-Apim-Subscription-Key", "session_id", "cfg_a"})
                EXPECT_NE(text->find(key), std::string::npos) << key << "\n" << *text;
        }
        // A key under a section shows in the file whose settings lie there.
        EXPECT_NE(config_member.find("flush_interval_secnds"), std::string::npos) << config_member;
        EXPECT_EQ(policy_member.find("flush_interval_secnds"), std::string::npos) << policy_member;
        for (const char* key : {"\"smtp_pass\"", "\"nested\"", "\"agent_id\""})
            EXPECT_NE(identity_member.find(key), std::string::npos) << key << identity_member;
        expect_settings(
            config_member, policy_member, identity_member, files.parses,
            {"\"agent_id\": \"a-77\"", "\"tenant_id\": \"t-5\"", "\"signing_key_id\": \"kid-9\""});
        // The settings of one file are not read from another.
        EXPECT_EQ(policy_member.find("/srv/agent/telemetry.db"), std::string::npos);
    }
}

namespace {

// The agent's own records as its logger writes them for the journal, one JSON text a line.
std::vector<std::string> journal_records(const std::function<void()>& write_records) {
    std::vector<std::string> lines;
    rmm_base::log::reset_for_tests();
    rmm_base::log::Setup setup;
    setup.veltrane_log = "trace";
    setup.journal_stream = "8:42";
    setup.sink = [&lines](std::string_view line) { lines.emplace_back(line); };
    if (!rmm_base::log::try_init(std::move(setup))) return lines;
    write_records();
    rmm_base::log::reset_for_tests();
    return lines;
}

// The names of a JSON value's members, at every depth ("fields.error", …).
void member_names(const nlohmann::json& value, const std::string& at,
                  std::vector<std::string>& out) {
    if (!value.is_object()) return;
    for (const auto& [name, member] : value.items()) {
        out.push_back(at + name);
        member_names(member, at + name + ".", out);
    }
}

// The lines of a text, without their line feeds.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t nl = std::min(text.find('\n', at), text.size());
        lines.push_back(text.substr(at, nl - at));
        at = nl + 1;
    }
    return lines;
}

std::vector<std::string> member_names(const nlohmann::json& value) {
    std::vector<std::string> out;
    member_names(value, "", out);
    return out;
}

}  // namespace

// The agent's own journal records stay whole JSON, their error texts readable, while the
// secrets in them go; values written as keys in the agent's own files go, in files that parse
// (written again as valid documents) and in files that do not; a token alone in a URL goes; the
// settings stay readable and misspelt keys show, their values gone.
TEST(OwnFilesBundle, RecordsStayWholeAndValuesWrittenAsKeysAreHidden) {
    namespace log = rmm_base::log;
    const std::vector<std::string> records = journal_records([] {
        log::warn("veltrane_agent_server::nats_pipeline", "",
                  {{"event", "nats_pipeline.connect_err"},
                   {"error",
                    "nats connect failed: read creds: No such file or directory (os "
                    "error 2)"}});
        log::warn("rmm_nats_transport::client", "",
                  {{"event", "nats.connect.err"},
                   {"error", "nats connect failed: nkey seed: bad seed length"}});
        log::error("veltrane_agent_server::settings", "",
                   {{"event", "daemon.identity_invalid"},
                    {"error", "agent_id is not a valid NATS subject token: \"a b\""}});
        log::warn(
            "rmm_scripts::service", "",
            {{"event", "script.poll_err"}, {"error", "script error: jwt: no token provider"}});
        log::warn("rmm_commandws::client", "",
                  {{"event", "commandws.token_err"},
                   {"error", "script error: jwt: jwt refresh failed: no bootstrap token"}});
        log::warn("rmm_backup::handlers", "",
                  {{"event", "backup.restore.failed"},
                   {"error", "storageCredentials: missing field `provider`"}});
        log::error("veltrane_agent_server::daemon",
                   "signing_public_key in identity.json does not decode to a 32-byte key: no "
                   "command signature will verify",
                   {{"event", "daemon.cmd_signing.bad_key"}, {"enforce", true}});
        // What the key set costs in the agent's own records.
        log::info("rmm_credentials::audit", "",
                  {{"event", "credential.access"}, {"key", "nats.creds"}, {"store", "file"}});
        log::info("rmm_pty::session", "", {{"event", "pty.session.closed"}, {"session_id", "p-7"}});
        log::info("rmm_patching::scan", "",
                  {{"event", "patch.scan.seeded"}, {"seed_delay_s", std::int64_t{42}}});
        // Secrets the records may carry all the same.
        log::warn("rmm_self_update::fetch", "",
                  {{"event", "update.fetch_err"},
                   {"url", "https://w8-urltok-1@github.com/org/repo.git"},
                   {"error", "redis://:w8-redispw-2@cache refused; retry with token=w8-tok-3"},
                   {"api_token", "w8-tok-4"}});
    });
    ASSERT_EQ(records.size(), 11u);
    const std::string prefix = "2026-12-16T10:00:00+0000 host veltrane-agent-server[42]: ";
    std::string journal;
    for (const auto& r : records) journal += prefix + r;
    // A line that is not JSON keeps the pair rule; its quoted value ends at its quote.
    journal += prefix + "password: \"w8-free-5\" accepted\n";

    struct Form {
        const char* name;
        std::string yaml;
        std::vector<std::string> secrets;
    };
    const std::vector<Form> forms = {
        {"a value written as a flow key", "smtp_password: {w8-flowkey-6}\n", {"w8-flowkey-6"}},
        {"flow set members",
         "api_keys: {w8-member-7, w8-member-8}\n",
         {"w8-member-7", "w8-member-8"}},
        {"a key in a flow list", "tokens: [w8-pairkey-9: prod]\n", {"w8-pairkey-9"}},
        {"a set", "allowed_tokens: !!set {? w8-set-10}\n", {"w8-set-10"}},
        {"an unrendered template", "db_pass: {{ w8-template-11 }}\n", {"w8-template-11"}},
        {"a list under a scalar setting", "log_level: [w8-list-12]\n", {"w8-list-12"}},
        {"a key under another section", "upstream:\n  w8-deepkey-13: on\n", {"w8-deepkey-13"}},
        {"a list item's key", "steps:\n- w8-itemkey-14: y\n", {"w8-itemkey-14"}},
        {"a comment's text before a colon",
         "# old root password w8-comment-15: rotated\n",
         {"w8-comment-15"}},
        {"a misspelt setting at the top", "log_levle: w8-misspelt-16\n", {"w8-misspelt-16"}},
    };
    const std::string settings =
        "log_level: debug\ntelemetry:\n  flush_interval_seconds: 45\n"
        "  flush_interval_secnds: w8-misspelt-17\n  cache_path: /srv/agent/telemetry.db\n"
        "heartbeat:\n  light_interval_seconds: 61\n";
    std::string config = settings;
    for (const auto& f : forms) config += f.yaml;
    const std::string policy =
        "execution:\n  default_user: runner\n  defualt_user: w8-misspelt-18\n  shells:\n"
        "    bash: {enabled: true, path: /bin/bash}\n  env_whitelist: [PATH, LANG]\n---\n" +
        config;
    const std::string identity =
        R"({"agent_id": "a-77", "tenant_id": "t-5", "extra": {"w8-jsonkey-19": true}})";
    std::vector<std::string> secrets = {"w8-urltok-1",    "w8-redispw-2",  "w8-tok-3",
                                        "w8-tok-4",       "w8-free-5",     "w8-misspelt-17",
                                        "w8-misspelt-18", "w8-jsonkey-19", "w8-urltok-20"};
    for (const auto& f : forms) secrets.insert(secrets.end(), f.secrets.begin(), f.secrets.end());

    struct Files {
        const char* name;
        std::string config, policy, identity;
        bool parses;
    };
    const std::vector<Files> runs = {
        {"files that parse", config, policy, identity + "\n", true},
        {"files that do not parse", "broken: [never closed\n" + config, "a: b: c\n" + policy,
         identity.substr(0, identity.size() - 1) + "\n", false},
    };
    for (const auto& files : runs) {
        SCOPED_TRACE(files.name);
        diag_test::TempDir tmp("diag-w8");
        const ReadBundle bundle = bundle_of_outputs(
            tmp.path, journal, "remote: https://w8-urltok-20@github.com/org/repo.git (fetch)\n",
            files.config, files.policy, files.identity);
        ASSERT_FALSE(bundle.archive.empty());
        const auto member = [&bundle](const char* m) { return bundle.member(m); };
        for (const auto& secret : secrets)
            EXPECT_EQ(bundle.everything.find(secret), std::string::npos) << secret;

        // The journal: every record still JSON with the same members.
        const std::string got = member("journal/agent-server.log");
        const std::vector<std::string> lines = lines_of(got);
        ASSERT_EQ(lines.size(), records.size() + 1) << got;
        for (std::size_t i = 0; i < records.size(); ++i) {
            ASSERT_TRUE(lines[i].starts_with(prefix)) << lines[i];
            const std::string text = lines[i].substr(prefix.size());
            ASSERT_TRUE(nlohmann::json::accept(text)) << text;
            EXPECT_EQ(member_names(nlohmann::json::parse(text)),
                      member_names(nlohmann::json::parse(records[i])))
                << text;
        }
        for (const char* readable :
             {"read creds: No such file or directory (os error 2)", "nkey seed: bad seed length",
              "is not a valid NATS subject token: \\\"a b\\\"", "jwt: no token provider",
              "jwt: jwt refresh failed: no bootstrap token",
              "storageCredentials: missing field `provider`",
              "does not decode to a 32-byte key: no command signature will verify",
              "github.com/org/repo.git", "\"store\":\"file\"", "password: \"<REDACTED>\" accepted"})
            EXPECT_NE(got.find(readable), std::string::npos) << readable << "\n" << got;
        for (const char* cost : {"\"key\":\"<REDACTED>\"", "\"session_id\":\"<REDACTED>\"",
                                 "\"seed_delay_s\":\"<REDACTED>\""})
            EXPECT_NE(got.find(cost), std::string::npos) << cost << "\n" << got;
        EXPECT_NE(member("sysinfo/uname.txt").find("https://<REDACTED>@github.com/org/repo.git"),
                  std::string::npos)
            << member("sysinfo/uname.txt");

        // The agent's own files.
        const std::string config_member = member("config/config.yaml");
        const std::string policy_member = member("config/policy.yaml");
        const std::string identity_member = member("identity/identity.json");
        for (const char* key : {"log_levle", "flush_interval_secnds", "smtp_password", "api_keys",
                                "allowed_tokens", "upstream"})
            EXPECT_NE(config_member.find(key), std::string::npos) << key << "\n" << config_member;
        EXPECT_NE(policy_member.find("defualt_user"), std::string::npos) << policy_member;
        EXPECT_NE(identity_member.find("\"extra\""), std::string::npos) << identity_member;
        expect_settings(config_member, policy_member, identity_member, files.parses,
                        {"\"agent_id\": \"a-77\""});
        if (files.parses) {
            // Written again as valid documents, each read back.
            for (const std::string* text : {&config_member, &policy_member}) {
                try {
                    EXPECT_FALSE(YAML::LoadAll(*text).empty()) << *text;
                } catch (const YAML::Exception& e) {
                    ADD_FAILURE() << e.what() << "\n" << *text;
                }
            }
            EXPECT_TRUE(nlohmann::json::accept(identity_member)) << identity_member;
        }
    }
}

// What the rules take when they run over a whole text stays taken where the text holds JSON, and
// keys stay only where the settings' paths pass: a secret as a record's member name, a secret
// label before a JSON text, a private-key block around a journal record, values written as keys
// under the settings' sections, top-level keys the rules change (numbered apart); a string's
// start is no line's start. The agent's own records and the settings of the test before stay
// readable.
TEST(OwnFilesBundle, NamesLabelsKeyBlocksAndKeysUnderTheSectionsAreHidden) {
    namespace log = rmm_base::log;
    const std::string jwt =
        "eyJhbGciOiJFZDI1NTE5In0.eyJzdWIiOiJ3OS1qd3QtMSJ9.c2lnbmF0dXJlLXc5LWp3dC0x";
    const std::string seed = "SUWNINESEEDABCDEFGHIJKLMNOPQRSTUVWXYZ234567ABCDEFGHIJKLMNOP";
    const std::vector<std::string> records = journal_records([&] {
        log::warn("rmm_scripts::service", "",
                  {{"event", "script.poll_err"}, {"error", "jwt: no token provider"}});
        log::warn(
            "veltrane_agent_server::enroll", "",
            {{"event", "enroll.err"}, {"error", "password: authentication failed for user bob"}});
        log::warn(
            "veltrane_agent_server::nats_pipeline", "",
            {{"event", "nats_pipeline.connect_err"},
             {"error", "nats connect failed: read creds: No such file or directory (os error 2)"}});
        log::warn("rmm_backup::handlers", "",
                  {{"event", "backup.restore.failed"},
                   {"error", "storageCredentials: missing field `provider`"}});
        // Secrets written as a record's member names.
        log::info("rmm_self_update::fetch", "",
                  {{"event", "update.names"},
                   {jwt, 1},
                   {seed, 2},
                   {"https://u:w9-urlpw-3@h/x", 3},
                   {"API_TOKEN=w9-env-4", true},
                   {"API_TOKEN=w9-env-5", false},
                   {"X-API-Key: w9-hdr-6", 1}});
        log::warn("rmm_alerts::engine", "",
                  {{"event", "alert.note"}, {"note", "password: w9-pair-7"}});
        log::info("rmm_pty::session", "", {{"event", "inside.key.block"}, {"id", "w9-inblock-8"}});
    });
    ASSERT_EQ(records.size(), 7u);
    const std::string prefix = "2026-12-17T10:00:00+0000 host veltrane-agent-server[42]: ";
    std::string journal;
    for (std::size_t i = 0; i + 1 < records.size(); ++i) journal += prefix + records[i];
    // Secret labels before JSON texts, behind journalctl's prefix.
    journal += prefix + "bootstrap_token: {\"v\":\"w9-label-9\"}\n" + prefix +
               "password: {\"v\":\"w9-label-10\"}\n" + prefix +
               "X-API-Key: {\"k\":\"w9-label-11\"}\n" + prefix +
               "api_token: {\"a\": \"w9-label-12\", \"b\": 2}\n" + prefix +
               "smtp_pass: {\"x\":\"w9-label-13\"}\n" + prefix +
               "client_secret=[{\"s\":\"w9-label-14\"}]\n";
    // A private-key block written around a record.
    journal += "-----BEGIN RSA PRIVATE KEY-----\nw9-keyline-15\n" + prefix + records.back() +
               "w9-keyline-16\n-----END RSA PRIVATE KEY-----\n";
    const std::string output =
        "client_secret=[{\"s\":\"w9-out-17\"}]\napi_token: {\"a\": \"w9-out-18\", \"b\": 2}\n";

    const std::string settings =
        "log_level: debug\ntelemetry:\n  flush_interval_seconds: 45\n"
        "  flush_interval_secnds: w9-misspelt-19\n  cache_path: /srv/agent/telemetry.db\n"
        "  batch_size: {w9-flowkey-20}\n  collector_token: {w9-flowkey-21}\n"
        "  request_timeout_seconds: [w9-pairkey-22: prod]\n  extra_set: !!set {? w9-set-23}\n"
        "  nested: {deeper: {w9-deep-24}}\n  api_keys: {w9-member-25, w9-member-26}\n"
        "heartbeat:\n  light_interval_seconds: 61\n  full_interval_seconds: {w9-hb-27: on}\n"
        "token=w9-top-28: 1\ntoken=w9-top-29: 2\n";
    const std::string policy =
        "execution:\n  default_user: runner\n  shells:\n    bash: {enabled: true, path: "
        "/bin/bash}\n    zsh: {w9-shellkey-30: x}\n  env_whitelist: [PATH, LANG, {w9-listkey-31: "
        "y}]\n  nested:\n    deeper:\n      w9-deepkey-32: z\n";
    const std::string identity = R"({"agent_id": "a-77", "tenant_id": "t-5"})";
    std::vector<std::string> secrets = {jwt, seed};
    for (int n = 3; n <= 32; ++n) {
        if (n == 19 || n == 28 || n == 29) continue;  // keys: "w9-misspelt-19"'s value, below
        const std::string tag = "-" + std::to_string(n);
        for (const char* form :
             {"w9-urlpw", "w9-env", "w9-hdr", "w9-pair", "w9-inblock", "w9-label", "w9-keyline",
              "w9-out", "w9-flowkey", "w9-pairkey", "w9-set", "w9-deep", "w9-member", "w9-hb",
              "w9-shellkey", "w9-listkey", "w9-deepkey"})
            secrets.push_back(form + tag);
    }
    secrets.insert(secrets.end(), {"w9-misspelt-19", "w9-top-28", "w9-top-29"});

    struct Files {
        const char* name;
        std::string config, policy;
        bool parses;
    };
    const std::vector<Files> runs = {
        {"files that parse", settings, policy, true},
        {"files that do not parse", "broken: [never closed\n" + settings, "a: b: c\n" + policy,
         false},
    };
    for (const auto& files : runs) {
        SCOPED_TRACE(files.name);
        diag_test::TempDir tmp("diag-w9");
        const ReadBundle bundle = bundle_of_outputs(
            tmp.path, journal, output, files.config, files.policy,
            (files.parses ? identity : identity.substr(0, identity.size() - 1)) + "\n");
        ASSERT_FALSE(bundle.archive.empty());
        const auto member = [&bundle](const char* m) { return bundle.member(m); };
        const std::string& everything = bundle.everything;
        for (const auto& secret : secrets)
            EXPECT_EQ(everything.find(secret), std::string::npos) << secret;

        // The journal: the records before the labels stay JSON with as many members at every
        // depth, their names readable where nothing was secret; the record in the key block is
        // gone with it.
        const std::string got = member("journal/agent-server.log");
        const std::vector<std::string> lines = lines_of(got);
        ASSERT_GE(lines.size(), records.size() - 1) << got;
        for (std::size_t i = 0; i + 1 < records.size(); ++i) {
            ASSERT_TRUE(lines[i].starts_with(prefix)) << lines[i];
            const std::string text = lines[i].substr(prefix.size());
            ASSERT_TRUE(nlohmann::json::accept(text)) << text;
            EXPECT_EQ(member_names(nlohmann::json::parse(text)).size(),
                      member_names(nlohmann::json::parse(records[i])).size())
                << text;
        }
        for (const char* readable :
             {"\"error\":\"jwt: no token provider\"",
              "\"error\":\"password: authentication failed for user bob\"",
              "read creds: No such file or directory (os error 2)",
              "storageCredentials: missing field `provider`", "\"<REDACTED-JWT>\":1",
              "\"<REDACTED-NKEY-SEED>\":\"<REDACTED>\"", "\"API_TOKEN=<REDACTED>\"",
              "\"API_TOKEN=<REDACTED> (2)\"", "\"note\":\"password: <REDACTED>\"",
              "bootstrap_token: \"<REDACTED>\"\n", "client_secret=<REDACTED>\n",
              "<REDACTED-PRIVATE-KEY>\n"})
            EXPECT_NE(got.find(readable), std::string::npos) << readable << "\n" << got;
        EXPECT_EQ(got.find("inside.key.block"), std::string::npos) << got;
        EXPECT_NE(member("sysinfo/uname.txt").find("client_secret=<REDACTED>\n"), std::string::npos)
            << member("sysinfo/uname.txt");

        // The agent's own files: keys show where the settings' paths pass; the settings of the
        // test before stay readable where the file parses.
        const std::string config_member = member("config/config.yaml");
        const std::string policy_member = member("config/policy.yaml");
        for (const char* key : {"flush_interval_secnds", "batch_size", "collector_token",
                                "extra_set", "nested", "api_keys", "full_interval_seconds"})
            EXPECT_NE(config_member.find(key), std::string::npos) << key << "\n" << config_member;
        for (const char* key : {"zsh", "nested"})
            EXPECT_NE(policy_member.find(key), std::string::npos) << key << "\n" << policy_member;
        EXPECT_EQ(everything.find("deeper"), std::string::npos) << everything;
        expect_settings(config_member, policy_member, member("identity/identity.json"),
                        files.parses, {"\"agent_id\": \"a-77\""});
        if (files.parses) {
            // Written again as valid documents, no mapping holding a key twice: the two keys the
            // rules made alike are numbered apart.
            for (const std::string* text : {&config_member, &policy_member}) {
                try {
                    for (const auto& doc : YAML::LoadAll(*text))
                        EXPECT_TRUE(redaction_oracle::keys_distinct(doc)) << *text;
                } catch (const YAML::Exception& e) {
                    ADD_FAILURE() << e.what() << "\n" << *text;
                }
            }
            EXPECT_NE(config_member.find("token=<REDACTED> (2): "), std::string::npos)
                << config_member;
        }
    }
}

// Through the structure: the scalars at a setting's key path stay (a list's items only where a
// list is read), every other one goes; the keys at the top level and directly in a mapping a
// setting's path passes through, anchors, merge keys, documents and standard tags stay as
// structure, every other key (under another key, in a merged mapping, in a list, inside a key)
// gets a name of its own, a tag of the file's own goes. A node
// aliases share is redacted wherever it stands once any of its places is not a setting.
TEST(SettingsStructure, OnlyTheReadSettingsKeepTheirValues) {
    const std::string_view values[] = {"a.b", "list", "c"};
    const std::string_view lists[] = {"list"};
    const redaction::OwnFile readable{values, lists};
    const auto out = redaction::redact_yaml_structure(
        "a:\n  b: kept\n  b2: gone\n  \"b.c\": gone\nlist: [x, y, [z]]\n"
        "\"a.b\": gone\nc: &s shared\nd: *s\ne: ~\nf: ''\ng: !Sup3r\n!mine h: !!str i\n"
        "? [k1, k2]\n: gone\no:\n  k1: v\n  ? {k2: v}\n  : w\n  l: [{k3: v}]\n"
        "---\na: {b: 2, <<: {b: 3}}\n",
        readable);
    ASSERT_TRUE(out);
    EXPECT_EQ(
        *out,
        "---\na:\n  b: kept\n  b2: <REDACTED>\n  b.c: <REDACTED>\nlist:\n  - x\n  - y\n"
        "  -\n    - <REDACTED>\na.b: <REDACTED>\nc: &1 <REDACTED>\nd: *1\ne: ~\n"
        "f: <REDACTED>\ng: <REDACTED>\nh: !<tag:yaml.org,2002:str> <REDACTED>\n"
        "? - <REDACTED>\n  - <REDACTED>\n: <REDACTED>\no:\n  <REDACTED-1>: <REDACTED>\n"
        "  ? <REDACTED-2>: <REDACTED>\n  : <REDACTED>\n  <REDACTED-3>:\n"
        "    - <REDACTED-4>: <REDACTED>\n---\na:\n  b: 2\n  <<:\n    <REDACTED-5>: <REDACTED>\n");
    EXPECT_FALSE(redaction::redact_yaml_structure("a: b: c\n", readable));
    EXPECT_FALSE(redaction::redact_yaml_structure("# only a comment\n", readable));

    nlohmann::json doc = nlohmann::json::parse(
        R"({"a": {"b": "kept", "c": 5, "d": null}, "list": ["x", {"k": "gone"}], "c": true,)"
        R"( "e": [1.5, false]})");
    redaction::redact_json_structure(doc, readable);
    EXPECT_EQ(doc.dump(), R"({"a":{"b":"kept","c":"<REDACTED>","d":null},)"
                          R"("c":true,"e":["<REDACTED>","<REDACTED>"],)"
                          R"("list":["x",{"<REDACTED-1>":"<REDACTED>"}]})");
}

// A scalar that aliases make a key in one place and a value or another key in another: however
// one of its places replaces it, it gets a name of its own, so that no mapping holds a key twice
// (a key replaced as a value, a value replaced before it is aliased as a key, a key the rules
// changed where it stood first). Every document is written again, also one that begins with a tag.
TEST(SettingsStructure, ScalarsAliasesShareKeepKeysApartAndEveryDocumentIsWritten) {
    const std::string_view values[] = {"a.b", "c.d"};
    const redaction::OwnFile readable{values};
    const redaction::KeptText rules = [](std::string_view text) {
        return text.starts_with("Bearer ") ? std::string("Bearer <REDACTED>") : std::string(text);
    };
    struct Row {
        const char* name;
        const char* in;
        const char* out;
    };
    const Row rows[] = {
        {"keys aliased as values", "&k1 x1: 1\n&k2 x2: 2\nv1: *k1\nv2: *k2\n",
         "&1 <REDACTED-1>: <REDACTED>\n&2 <REDACTED-2>: <REDACTED>\nv1: *1\nv2: *2\n"},
        {"values aliased as keys", "p: &v1 s1\nq: &v2 s2\n*v1 : 1\n*v2 : 2\n",
         "p: &1 <REDACTED-1>\nq: &2 <REDACTED-2>\n*1 : <REDACTED>\n*2 : <REDACTED>\n"},
        {"keys the rules made alike, aliased as keys of one mapping",
         "a:\n  &t1 Bearer one: 1\nc:\n  &t2 Bearer two: 2\n*t1 : 3\n*t2 : 4\n",
         "a:\n  &1 <REDACTED-1>: <REDACTED>\nc:\n  &2 <REDACTED-2>: <REDACTED>\n*1 : <REDACTED>\n"
         "*2 : <REDACTED>\n"},
        {"documents after the first beginning with a tag", "a: 1\n--- !!map\nb: 2\n---\n!!str c\n",
         "---\na: <REDACTED>\n---\n!<tag:yaml.org,2002:map>\nb: <REDACTED>\n---\n"
         "!<tag:yaml.org,2002:str> <REDACTED>\n"},
    };
    for (const Row& r : rows) {
        const auto out = redaction::redact_yaml_structure(r.in, readable, rules);
        ASSERT_TRUE(out) << r.name;
        EXPECT_EQ(*out, r.out) << r.name;
        for (const auto& doc : YAML::LoadAll(*out))
            EXPECT_TRUE(redaction_oracle::keys_distinct(doc)) << r.name << "\n" << *out;
    }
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

// The policy's list settings are the ones its reader takes a list at (every other path refuses
// one); every setting of the three tables, written alone at its path, keeps its keys in both
// forms and its value through the structure, and a key beside it one level down is renamed.
TEST(SettingsKeys, ListsAndKeyPathsFollowTheTables) {
    for (std::string_view path : redaction::kPolicyReadableKeys) {
        const bool list =
            std::find(std::begin(redaction::kPolicyListKeys), std::end(redaction::kPolicyListKeys),
                      path) != std::end(redaction::kPolicyListKeys);
        // The document holds that path alone: the reader fails on it or on a field missing.
        auto parsed = rmm_base::sandbox::policy::parse_policy(document_at(path, "[x]"));
        ASSERT_FALSE(parsed) << path;
        EXPECT_EQ(parsed.error().starts_with(std::string(path) + ": invalid type: sequence"), !list)
            << path << ": " << parsed.error();
    }
    for (std::string_view path : redaction::kPolicyListKeys)
        EXPECT_NE(std::find(std::begin(redaction::kPolicyReadableKeys),
                            std::end(redaction::kPolicyReadableKeys), path),
                  std::end(redaction::kPolicyReadableKeys))
            << path;
    for (const redaction::ReadableKeys table :
         {redaction::ReadableKeys(redaction::kConfigReadableKeys),
          redaction::ReadableKeys(redaction::kPolicyReadableKeys),
          redaction::ReadableKeys(redaction::kIdentityReadableKeys)}) {
        const redaction::OwnFile file{table};
        for (std::string_view path : table) {
            const std::string doc = document_at(path, "v-kept");
            std::string keys;
            for (std::size_t at = 0, dot = 0; dot != std::string_view::npos; at = dot + 1) {
                dot = path.find('.', at);
                keys += std::string(path.substr(at, dot - at)) + ":";
            }
            // The value one level deeper than the setting, as a mapping: its key is no setting.
            const std::string below = document_at(std::string(path) + ".deeper", "v-gone");
            const auto structured = redaction::redact_yaml_structure(doc, file);
            ASSERT_TRUE(structured) << doc;
            EXPECT_NE(structured->find(" v-kept"), std::string::npos) << *structured;
            const auto deeper = redaction::redact_yaml_structure(below, file);
            ASSERT_TRUE(deeper) << below;
            EXPECT_EQ(deeper->find("deeper"), std::string::npos) << *deeper;
            for (const std::string& written :
                 {*structured, redaction::redact_value_lines(doc, file), *deeper,
                  redaction::redact_value_lines(below, file)}) {
                std::string seen;
                for (std::size_t at = 0; at < written.size();) {
                    const std::size_t nl = std::min(written.find('\n', at), written.size());
                    const std::string line = written.substr(at, nl - at);
                    const std::size_t key = line.find_first_not_of(' ');
                    const std::size_t colon = line.find(':');
                    if (key != std::string::npos && colon != std::string::npos)
                        seen += line.substr(key, colon - key + 1);
                    at = nl + 1;
                }
                EXPECT_TRUE(seen.starts_with(keys)) << path << "\n" << written;
                EXPECT_EQ(written.find("deeper"), std::string::npos) << written;
            }
        }
    }
}
