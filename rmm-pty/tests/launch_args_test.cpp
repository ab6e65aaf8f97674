// The launch decisions: which accounts and shells a terminal may have, its environment and
// the launcher's command line.
#include <rmm_pty/session.hpp>

#include <gtest/gtest.h>

#include <rmm_base/sandbox/policy.hpp>

namespace {

using rmm_base::sandbox::types::ExecutionPolicy;
using rmm_pty::session::Account;
using rmm_pty::types::SessionId;
using rmm_pty::types::SessionSpec;

ExecutionPolicy builtin() {
    auto p =
        rmm_base::sandbox::policy::parse_policy(rmm_base::sandbox::policy::builtin_policy_yaml());
    EXPECT_TRUE(p);
    return p->execution;
}

SessionSpec spec(std::string user, std::optional<std::string> shell = std::nullopt) {
    SessionSpec s;
    s.session_id = SessionId("0b6f3c2e-1a2b-4c3d-8e9f-0a1b2c3d4e5f");
    s.user = std::move(user);
    s.shell = std::move(shell);
    return s;
}

std::string outcome(const tl::expected<void, rmm_common::error::RmmError>& r) {
    return r ? "ok" : r.error().to_string();
}

TEST(TerminalPolicy, AccountRules) {
    ExecutionPolicy p = builtin();
    p.default_user = "alice";
    p.allow_root = false;
    p.allow_user_switch = {"bob"};
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"alice", "ok"},
        {"bob", "ok"},
        {"Bob", "pty error: policy: target_user 'Bob' not permitted"},
        {"root", "pty error: policy: target_user 'root' rejected: allow_root=false"},
        {"", "pty error: policy: target_user empty"},
    };
    for (const auto& [user, want] : cases)
        EXPECT_EQ(outcome(rmm_pty::session::validate_terminal_policy(p, spec(user))), want) << user;
    p.allow_root = true;
    EXPECT_EQ(outcome(rmm_pty::session::validate_terminal_policy(p, spec("root"))), "ok");
    // Root refused even when it is the default account.
    p.default_user = "root";
    p.allow_root = false;
    EXPECT_NE(outcome(rmm_pty::session::validate_terminal_policy(p, spec("root"))), "ok");
}

TEST(TerminalPolicy, ShellChoice) {
    ExecutionPolicy p = builtin();
    p.shells.bash = {true, "/bin/bash"};
    p.shells.sh = {true, "/bin/sh"};
    p.shells.python3 = {false, "/usr/bin/python3"};
    const std::vector<std::pair<std::optional<std::string>, std::string>> cases = {
        {std::nullopt, "/bin/bash"},
        {"/bin//sh", "/bin//sh"},
        {"/bin/sh/", "/bin/sh/"},
        {"/bin/./sh", "/bin/./sh"},
        {"sh", "pty error: policy: shell path \"sh\" is not absolute"},
        {"/usr/bin/python3",
         "pty error: policy: shell \"/usr/bin/python3\" is not an enabled shell"},
        {"/bin/zsh", "pty error: policy: shell \"/bin/zsh\" is not an enabled shell"},
    };
    for (const auto& [requested, want] : cases) {
        auto r = rmm_pty::session::resolve_shell_path(spec("root", requested), p);
        EXPECT_EQ(r ? *r : r.error().to_string(), want) << requested.value_or("<none>");
    }
    p.shells.bash.enabled = false;
    auto r = rmm_pty::session::resolve_shell_path(spec("root"), p);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "pty error: policy: default shell bash is not enabled");
}

TEST(TerminalPolicy, EnvironmentGetsTheTerminalPathOnlyWhenWhitelisted) {
    ExecutionPolicy p = builtin();
    auto env = rmm_pty::session::build_terminal_env(p, spec("alice"), "/home/alice", "/bin/bash");
    EXPECT_EQ(env["PATH"], "/usr/local/sbin:/usr/local/bin:/usr/sbin:/sbin:/usr/bin:/bin");
    EXPECT_EQ(env["HOME"], "/home/alice");
    EXPECT_EQ(env["USER"], "alice");
    EXPECT_EQ(env["SHELL"], "/bin/bash");
    EXPECT_EQ(env["LANG"], "C.UTF-8");
    p.env_whitelist = {"HOME", "USER"};
    env = rmm_pty::session::build_terminal_env(p, spec("alice"), "/home/alice", "/bin/bash");
    EXPECT_EQ(env,
              (std::map<std::string, std::string>{{"HOME", "/home/alice"}, {"USER", "alice"}}));
}

TEST(TerminalLaunch, CommandLine) {
    const Account acct{"u", 1001, 1002, "/home/u"};
    using V = std::vector<std::string>;
    const V head{"/usr/bin/setpriv", "--reuid=1001", "--regid=1002", "--init-groups", "--"};
    auto with = [&](V tail) {
        V v = head;
        v.insert(v.end(), tail.begin(), tail.end());
        return v;
    };
    EXPECT_EQ(rmm_pty::session::launcher_argv(acct, "/bin/bash"), with({"/bin/bash", "-l", "-i"}));
    EXPECT_EQ(rmm_pty::session::launcher_argv(acct, "/usr/bin/bash"),
              with({"/usr/bin/bash", "-l", "-i"}));
    EXPECT_EQ(rmm_pty::session::launcher_argv(acct, "/opt/bash5"), with({"/opt/bash5", "-i"}));
    EXPECT_EQ(rmm_pty::session::launcher_argv(acct, "/bin/sh"), with({"/bin/sh", "-i"}));
    EXPECT_EQ(rmm_pty::session::launcher_argv({"root", 0, 0, "/root"}, "/bin/sh")[1], "--reuid=0");
}

}  // namespace
