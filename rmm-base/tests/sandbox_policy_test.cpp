// Policy reader and admission check: exact texts.
#include <rmm_base/sandbox/policy.hpp>

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>

#include <rmm_base/crypto.hpp>

namespace {

using rmm_base::sandbox::policy::parse_policy;
using rmm_base::sandbox::policy::validate;
using rmm_base::sandbox::types::ExecSpec;
using rmm_base::sandbox::types::ShellKind;

const char* const kShells = R"(
  shells:
    bash: {enabled: true, path: /bin/bash}
    sh: {enabled: true, path: /bin/sh}
    python3: {enabled: true, path: /usr/bin/python3}
    pwsh: {enabled: false, path: /usr/bin/pwsh}
)";

std::string doc(const std::string& extra) {
    return "execution:\n  default_user: runner\n" + extra + kShells;
}

TEST(PolicyReader, MinimalDocumentTakesTheDefaults) {
    auto p = parse_policy(doc(""));
    ASSERT_TRUE(p) << p.error();
    const auto& e = p->execution;
    EXPECT_EQ(e.default_user, "runner");
    EXPECT_FALSE(e.allow_root);
    EXPECT_TRUE(e.allow_user_switch.empty());
    EXPECT_EQ(e.cgroup_limits.memory_max_mb, 2048u);
    EXPECT_EQ(e.cgroup_limits.cpu_max_pct, 200u);
    EXPECT_EQ(e.cgroup_limits.pids_max, 512u);
    EXPECT_EQ(e.cgroup_limits.time_max_seconds, 1800u);
    EXPECT_TRUE(e.env_clear);
    EXPECT_EQ(e.env_whitelist, rmm_base::sandbox::types::default_env_whitelist());
    ASSERT_EQ(e.env_whitelist.size(), 11u);
    EXPECT_EQ(e.env_whitelist.back(), "VLTR_AGENT_ID");
    EXPECT_EQ(e.shells.get(ShellKind::Python3).path, "/usr/bin/python3");
}

TEST(PolicyReader, BuiltinTextReadsAsDocumented) {
    auto p = parse_policy(rmm_base::sandbox::policy::builtin_policy_yaml());
    ASSERT_TRUE(p) << p.error();
    EXPECT_EQ(p->execution.default_user, "root");
    EXPECT_TRUE(p->execution.allow_root);
    EXPECT_FALSE(p->execution.shells.pwsh.enabled);
    EXPECT_EQ(p->execution.shells.pwsh.path, "/usr/bin/pwsh");
    EXPECT_EQ(p->execution.env_whitelist.size(), 11u);
}

TEST(PolicyReader, ErrorsTable) {
    struct Case {
        std::string yaml;
        std::string starts;  // the error begins with this text
    };
    const Case cases[] = {
        {"", "missing field `execution`"},
        {"# only a comment\n", "missing field `execution`"},
        {"execution:\n  default_user: a\n", "execution: missing field `shells`"},
        {"execution:\n  allow_root: true\n", "execution: missing field `default_user`"},
        {"execution:\n  default_user: a\n  shells:\n", "execution.shells: missing field `bash`"},
        {"execution:\n  default_user: a\n  shells:\n    bash: {enabled: true, path: /b}\n    sh: "
         "{enabled: true, path: /b}\n    python3: {enabled: true, path: /b}\n",
         "execution.shells: missing field `pwsh`"},
        {"execution:\n  default_user: a\n  shells:\n    bash: {path: /b}\n",
         "execution.shells.bash: missing field `enabled`"},
        {doc("  default_user: b\n"), "execution: duplicate field `default_user`"},
        {doc("  cgroup_limits:\n    cpu_max_pct: 4294967296\n"),
         "execution.cgroup_limits.cpu_max_pct: invalid value: integer `4294967296`, expected u32"},
        {doc("  cgroup_limits:\n    pids_max: -1\n"),
         "execution.cgroup_limits.pids_max: invalid value: integer `-1`, expected u32"},
        {doc("  cgroup_limits:\n    pids_max: 1.5\n"),
         "execution.cgroup_limits.pids_max: invalid type: floating point `1.5`, expected u32"},
        {doc("  cgroup_limits: [1]\n"),
         "execution.cgroup_limits: invalid type: sequence, expected struct CgroupLimits"},
        {doc("  allow_root: maybe\n"), "execution.allow_root: invalid type: string \"maybe\""},
        {"execution: [1]\n", "execution: invalid type: sequence, expected struct ExecutionPolicy"},
        {"- a\n", "invalid type: sequence, expected struct Policy"},
        {"execution: 5\n", "execution: invalid type: integer `5`, expected struct ExecutionPolicy"},
        // Inputs on which the YAML library alone never returns.
        {",cna\n", "YAML parse does not progress"},
        {",", "YAML parse does not progress"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.yaml);
        auto p = parse_policy(c.yaml);
        ASSERT_FALSE(p);
        EXPECT_EQ(p.error().rfind(c.starts, 0), 0u) << p.error();
    }
    EXPECT_FALSE(parse_policy("execution: {\n"));  // a syntax error
}

TEST(PolicyReader, EdgesThatLoad) {
    // Unknown keys anywhere, an extra shell, an empty cgroup_limits, a big memory limit.
    auto p = parse_policy(doc("  cgroup_limits:\n  extra: [1, 2]\n") + "    zsh: {x: 1}\n" +
                          "other: {a: 1}\n");
    ASSERT_TRUE(p) << p.error();
    EXPECT_EQ(p->execution.cgroup_limits.pids_max, 512u);
    auto big = parse_policy(doc("  cgroup_limits:\n    memory_max_mb: 4294967296\n"));
    ASSERT_TRUE(big) << big.error();
    EXPECT_EQ(big->execution.cgroup_limits.memory_max_mb, 4294967296ULL);
    // Lists keep order and duplicates.
    auto lists = parse_policy(doc("  allow_user_switch: [b, a, b]\n  env_whitelist: []\n"));
    ASSERT_TRUE(lists);
    EXPECT_EQ(lists->execution.allow_user_switch, (std::vector<std::string>{"b", "a", "b"}));
    EXPECT_TRUE(lists->execution.env_whitelist.empty());
}

class Validate : public ::testing::Test {
  protected:
    void SetUp() override {
        auto p = parse_policy(doc("  allow_user_switch: [ops]\n"));
        ASSERT_TRUE(p);
        policy_ = p->execution;
        spec_.execution_id = "0f6b7c1e-2d3a-4b5c-8d9e-0a1b2c3d4e5f";
        spec_.body = "echo hi\n";
        spec_.body_sha256 = rmm_base::crypto::sha256_hex(spec_.body);
        spec_.target_user = "runner";
        spec_.timeout_secs = 60;
        spec_.shell = ShellKind::Bash;
    }
    std::string refusal(const ExecSpec& s) {
        auto r = validate(policy_, s);
        if (r) return "ok";
        EXPECT_EQ(r.error().kind, rmm_base::sandbox::Error::Kind::Policy);
        return r.error().to_string();
    }
    rmm_base::sandbox::types::ExecutionPolicy policy_;
    ExecSpec spec_;
};

TEST_F(Validate, ChecksInOrderWithExactTexts) {
    struct Case {
        const char* name;
        std::function<void(ExecSpec&, rmm_base::sandbox::types::ExecutionPolicy&)> change;
        std::string expected;
    };
    const std::string p = "policy: ";
    const Case cases[] = {
        {"good", [](auto&, auto&) {}, "ok"},
        {"id", [](auto& s, auto&) { s.execution_id = "job-\"1\""; },
         p + "execution_id \"job-\\\"1\\\"\" is not a canonical UUID"},
        {"zero", [](auto& s, auto&) { s.timeout_secs = 0; }, p + "timeout_secs must be > 0"},
        {"ceiling", [](auto& s, auto&) { s.timeout_secs = 1801; },
         p + "timeout_secs 1801 exceeds time_max_seconds 1800"},
        {"equal", [](auto& s, auto&) { s.timeout_secs = 1800; }, "ok"},
        {"max zero", [](auto&, auto& pol) { pol.cgroup_limits.time_max_seconds = 0; },
         p + "timeout_secs 60 exceeds time_max_seconds 0"},
        {"pwsh", [](auto& s, auto&) { s.shell = ShellKind::Pwsh; },
         p + "interpreter pwsh not enabled"},
        {"relative", [](auto&, auto& pol) { pol.shells.bash.path = "bin/bash"; },
         p + "interpreter bash path \"bin/bash\" is not absolute"},
        {"empty user", [](auto& s, auto&) { s.target_user.clear(); }, p + "target_user is empty"},
        {"root refused",
         [](auto& s, auto& pol) {
             s.target_user = "root";
             pol.default_user = "root";
             pol.allow_user_switch.push_back("root");
         },
         p + "target_user 'root' rejected: allow_root=false"},
        {"root allowed",
         [](auto& s, auto& pol) {
             s.target_user = "root";
             pol.allow_root = true;
             pol.allow_user_switch.clear();
         },
         "ok"},
        {"Root is not root", [](auto& s, auto&) { s.target_user = "Root"; },
         p + "target_user 'Root' not permitted (not default, not in allow_user_switch)"},
        {"switch", [](auto& s, auto&) { s.target_user = "ops"; }, "ok"},
        {"env ok", [](auto& s, auto&) { s.env["PATH"] = "/x"; }, "ok"},
        {"env refused",
         [](auto& s, auto&) {
             s.env["PATH"] = "/x";
             s.env["LD_PRELOAD"] = "/x.so";
         },
         p + "env key 'LD_PRELOAD' not in env_whitelist"},
        {"empty whitelist",
         [](auto& s, auto& pol) {
             pol.env_whitelist.clear();
             s.env["PATH"] = "/x";
         },
         p + "env key 'PATH' not in env_whitelist"},
        {"hash upper with blanks",
         [](auto& s, auto&) {
             std::string up = s.body_sha256;
             for (auto& c : up) c = static_cast<char>(std::toupper(c));
             s.body_sha256 = "  " + up + "\t";
         },
         "ok"},
        {"hash 63", [](auto& s, auto&) { s.body_sha256.pop_back(); },
         p + "hash_sha256 length 63 != 64 hex chars"},
        {"hash not hex", [](auto& s, auto&) { s.body_sha256 = std::string(64, 'z'); },
         p + "body hash mismatch"},
        {"empty body",
         [](auto& s, auto&) {
             s.body.clear();
             s.body_sha256 = rmm_base::crypto::sha256_hex("");
         },
         "ok"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ExecSpec s = spec_;
        auto saved = policy_;
        c.change(s, policy_);
        EXPECT_EQ(refusal(s), c.expected);
        policy_ = saved;
    }
}

}  // namespace

namespace {
// The file the package installs is the built-in text.
TEST(PolicyReader, PackagedPolicyIsTheBuiltinText) {
    std::ifstream in(std::string(RMM_SOURCE_DIR) + "/packaging/policy.yaml");
    std::stringstream ss;
    ss << in.rdbuf();
    EXPECT_EQ(ss.str(), rmm_base::sandbox::policy::builtin_policy_yaml());
}
}  // namespace
