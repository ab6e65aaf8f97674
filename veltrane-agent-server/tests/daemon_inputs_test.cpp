#include <sys/stat.h>

#include "veltrane_agent_server/command_signing_mode.hpp"
#include "veltrane_agent_server/daemon/inputs.hpp"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <rmm_base/sandbox/policy.hpp>

#include <rmm_base/log.hpp>
#include <rmm_base/text.hpp>

namespace {

namespace fs = std::filesystem;
namespace daemon = veltrane_agent_server::cli::daemon;
namespace csm = veltrane_agent_server::command_signing_mode;

class TempDir : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() /
               ("vas-inputs-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    fs::path write(const std::string& name, const std::string& text) {
        fs::path p = dir_ / name;
        std::ofstream(p, std::ios::binary) << text;
        return p;
    }
    fs::path dir_;
};

// 32 bytes 0x01..0x20, standard Base64 with padding (44 characters).
std::string key_b64() {
    std::string raw;
    for (int i = 1; i <= 32; ++i) raw.push_back(static_cast<char>(i));
    return rmm_base::text::base64_encode(raw);
}

TEST_F(TempDir, ConfigDirFromTable) {
    const std::string file_in_dir = (dir_ / "config.yaml").string();
    const std::vector<std::pair<std::optional<std::string>, fs::path>> cases = {
        {std::nullopt, "/etc/opt/veltrane/agent-server"},
        {std::string("/srv/agent/config.yaml"), "/srv/agent"},
        {dir_.string(), dir_},  // an existing directory: itself
        {file_in_dir, dir_},
        {std::string("config.yaml"), fs::path()},  // bare name: the empty path
        {std::string("/"), "/"},                   // an existing directory
        {std::string(""), "/etc/opt/veltrane/agent-server"},
    };
    for (const auto& [arg, expected] : cases) {
        SCOPED_TRACE(arg.value_or("<none>"));
        EXPECT_EQ(daemon::config_dir_from(arg), expected);
    }
}

TEST_F(TempDir, LoadIdentityTable) {
    const std::string key = key_b64();
    struct Case {
        const char* name;
        std::string json;
        bool loads;
        std::string agent_id;
        bool has_tenant;
        bool has_key;
    };
    const std::vector<Case> cases = {
        {"full",
         R"({"agent_id":" a-1 ","tenant_id":"t","signing_public_key":")" + key +
             R"(","signing_key_id":"k1"})",
         true, "a-1", true, true},
        {"blank_agent_id", R"({"agent_id":"   ","tenant_id":"t"})", false, "", false, false},
        {"missing_agent_id", R"({"tenant_id":"t"})", false, "", false, false},
        {"numeric_agent_id", R"({"agent_id":5})", false, "", false, false},
        {"not_an_object", R"(["agent_id"])", false, "", false, false},
        {"second_value", R"({"agent_id":"a"} {})", false, "", false, false},
        {"trailing_garbage", R"({"agent_id":"a"}x)", false, "", false, false},
        {"trailing_whitespace", "{\"agent_id\":\"a\"}\n\t\r ", true, "a", false, false},
        {"tenant_wrong_type", R"({"agent_id":"a","tenant_id":7})", true, "a", false, false},
        {"key_without_padding",
         R"({"agent_id":"a","signing_public_key":")" + key.substr(0, 43) + R"("})", true, "a",
         false, false},
        {"key_31_bytes",
         R"({"agent_id":"a","signing_public_key":")" +
             rmm_base::text::base64_encode(std::string(31, 'x')) + R"("})",
         true, "a", false, false},
        {"key_33_bytes",
         R"({"agent_id":"a","signing_public_key":")" +
             rmm_base::text::base64_encode(std::string(33, 'x')) + R"("})",
         true, "a", false, false},
        // Ids go into subjects and URL paths: one safe token each, or no identity.
        {"agent_id_climbs", R"({"agent_id":"a/../../admin","tenant_id":"t"})", false, "", false,
         false},
        {"tenant_id_wildcard", R"({"agent_id":"a","tenant_id":"t.>"})", false, "", false, false},
        {"deep_json", std::string(100000, '[') + std::string(100000, ']'), false, "", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto id = daemon::load_identity(write(std::string(c.name) + ".json", c.json));
        ASSERT_EQ(id.has_value(), c.loads);
        if (!id) continue;
        EXPECT_EQ(id->agent_id, c.agent_id);
        EXPECT_EQ(id->tenant_id.has_value(), c.has_tenant);
        EXPECT_EQ(id->signing_public_key.has_value(), c.has_key);
        // A key that is there but does not decode stays pinned, as one that verifies nothing.
        EXPECT_EQ(id->signing_public_key_unusable,
                  c.json.find("signing_public_key") != std::string::npos && !c.has_key);
    }
    // A link is followed (configuration management links these files into place); a FIFO
    // is not read, and does not block.
    std::filesystem::create_symlink(dir_ / "full.json", dir_ / "link.json");
    const auto linked = daemon::load_identity(dir_ / "link.json");
    ASSERT_TRUE(linked);
    EXPECT_EQ(linked->agent_id, "a-1");
    ASSERT_EQ(::mkfifo((dir_ / "fifo.json").c_str(), 0600), 0);
    EXPECT_FALSE(daemon::load_identity(dir_ / "fifo.json"));
    EXPECT_FALSE(daemon::load_identity(dir_ / "absent.json"));
    const auto full = daemon::load_identity(dir_ / "full.json");
    ASSERT_TRUE(full && full->signing_public_key);
    EXPECT_EQ((*full->signing_public_key)[0], 1);
    EXPECT_EQ((*full->signing_public_key)[31], 32);
    EXPECT_EQ(full->signing_key_id, "k1");
}

TEST(SigningKey, DecodeIsStrict) {
    const std::string key = key_b64();
    EXPECT_TRUE(csm::decode_signing_public_key(key));
    EXPECT_FALSE(csm::decode_signing_public_key(""));
    EXPECT_FALSE(csm::decode_signing_public_key(" " + key));
    EXPECT_FALSE(csm::decode_signing_public_key(key.substr(0, 43)));
    std::string dirty_bits = key;
    dirty_bits[42] = 'B';  // non-zero unused bits in the last character before '='
    EXPECT_FALSE(csm::decode_signing_public_key(dirty_bits));
}

TEST_F(TempDir, ReadEnforceTable) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"enforce", true},   {"ENFORCE\n", true}, {"  EnFoRcE \t\n", true}, {"enforce now", false},
        {"enforced", false}, {"", false},         {"off", false},           {"\xff\xfe", false},
    };
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE(text);
        write("command-signing-mode.txt", text);
        EXPECT_EQ(csm::read_enforce(dir_), expected);
    }
    fs::remove(dir_ / "command-signing-mode.txt");
    EXPECT_FALSE(csm::read_enforce(dir_));
    // A link is followed; a dangling one reads as absent.
    write("mode-target.txt", "enforce\n");
    fs::create_symlink(dir_ / "mode-target.txt", dir_ / "command-signing-mode.txt");
    EXPECT_TRUE(csm::read_enforce(dir_));
    fs::remove(dir_ / "mode-target.txt");
    EXPECT_FALSE(csm::read_enforce(dir_));
}

TEST(Capabilities, FortyFourInOrder) {
    const auto caps = daemon::agent_capabilities();
    ASSERT_EQ(caps.size(), 44u);
    EXPECT_EQ(caps.front(), "monitoring");
    EXPECT_EQ(caps[10], "script");
    EXPECT_EQ(caps[21], "lifecycle.restart");
    EXPECT_EQ(caps[22], "journal.tail");
    EXPECT_EQ(caps.back(), "backup.list_files");
}

// The built-in text reads into the documented policy.
bool absent_policy_reads() {
    auto p = rmm_base::sandbox::policy::parse_policy(daemon::default_policy_yaml());
    return p && p->execution.allow_root && p->execution.default_user == "root";
}

TEST_F(TempDir, PolicyForScripts) {
    {
        rmm_base::log::ScopedCapture capture;
        const auto absent = daemon::load_policy_for_scripts(dir_ / "policy.yaml");
        ASSERT_TRUE(absent);
        EXPECT_TRUE(absent->built_in);
        EXPECT_EQ(absent->yaml, daemon::default_policy_yaml());
        const auto warn = capture.with_event("script.policy.inline_default");
        ASSERT_EQ(warn.size(), 1u);
        EXPECT_EQ(warn[0].message, "policy.yaml not found \u2014 using inline default (dev mode)");
        EXPECT_EQ(warn[0].field("path"), (dir_ / "policy.yaml").string());
    }
    // The built-in text holds the documented values.
    const std::string& def = daemon::default_policy_yaml();
    for (const char* needle :
         {"default_user: root", "memory_max_mb: 2048", "cpu_max_pct: 200", "pids_max: 512",
          "time_max_seconds: 1800", "path: /usr/bin/pwsh", "- VLTR_AGENT_ID"}) {
        EXPECT_NE(def.find(needle), std::string::npos) << needle;
    }

    const auto good = daemon::load_policy_for_scripts(
        write("good.yaml",
              "execution:\n  default_user: ops\n  shells:\n    bash: {enabled: true, path: "
              "/bin/bash}\n    sh: {enabled: false, path: /bin/sh}\n    python3: {enabled: false, "
              "path: /usr/bin/python3}\n    pwsh: {enabled: false, path: /usr/bin/pwsh}\n"));
    ASSERT_TRUE(good) << good.error().to_string();
    EXPECT_FALSE(good->built_in);
    ASSERT_TRUE(good->policy);
    EXPECT_EQ(good->policy->execution.default_user, "ops");
    // A link to the policy is followed.
    fs::create_symlink(dir_ / "good.yaml", dir_ / "linked-policy.yaml");
    const auto linked = daemon::load_policy_for_scripts(dir_ / "linked-policy.yaml");
    ASSERT_TRUE(linked) << linked.error().to_string();
    EXPECT_EQ(linked->policy->execution.default_user, "ops");
    EXPECT_FALSE(good->policy->execution.allow_root);
    ASSERT_TRUE(absent_policy_reads());

    // A present but wrong file is an error, never the default.
    for (const char* bad :
         {"execution:\n  allow_root: maybe\n", "execution:\n  cgroup_limits:\n    pids_max: -1\n",
          "execution: [1]\n", "- a\n", "execution: {\n", "execution:\n  allow_root: false\n"}) {
        SCOPED_TRACE(bad);
        const auto r = daemon::load_policy_for_scripts(write("bad.yaml", bad));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), "parse policy.yaml as rmm_scripts::Policy");
        EXPECT_EQ(r.error().chain().size(), 2u);
    }
    const auto unreadable =
        daemon::load_policy_for_scripts(dir_);  // a directory: status ok, read fails
    ASSERT_FALSE(unreadable);
    EXPECT_EQ(unreadable.error().message(), "read policy.yaml at " + dir_.string());
}

TEST_F(TempDir, PolicyForScriptsThatWouldNeverEndIsRefused) {
    // An alias bomb (2^40 nodes behind a few hundred bytes) fails its parse before it
    // expands; a file over 16 MiB, or one that is not a regular file (a link to /dev/zero,
    // which never ends), fails its read.
    std::string bomb = "a0: &a0 [x, x]\n";
    for (int i = 1; i <= 40; ++i)
        bomb += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [*a" +
                std::to_string(i - 1) + ", *a" + std::to_string(i - 1) + "]\n";
    const auto exploded = daemon::load_policy_for_scripts(write("bomb.yaml", bomb));
    ASSERT_FALSE(exploded);
    EXPECT_EQ(exploded.error().message(), "parse policy.yaml as rmm_scripts::Policy");
    EXPECT_EQ(exploded.error().chain().back(), "YAML document expands to more than 1000000 nodes");

    fs::resize_file(write("big.yaml", "execution: {}\n"), (16u << 20) + 1);
    fs::create_symlink("/dev/zero", dir_ / "endless.yaml");
    struct Case {
        const char* name;
        const char* cause;
    };
    for (const Case& c : {Case{"big.yaml", "File too large (os error 27)"},
                          Case{"endless.yaml", "Invalid argument (os error 22)"}}) {
        const auto r = daemon::load_policy_for_scripts(dir_ / c.name);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().message(), "read policy.yaml at " + (dir_ / c.name).string());
        EXPECT_EQ(r.error().chain().back(), c.cause) << c.name;
    }
}

}  // namespace
