// The real executable, run as an administrator would run it.
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <rmm_base/process.hpp>

namespace {

namespace process = rmm_base::process;

struct Outcome {
    int status = -1;
    std::string out;
    std::string err;
};

Outcome run(std::vector<std::string> args, const std::vector<std::string>& extra_env = {}) {
    process::Command cmd{
        .program = VAS_BINARY, .args = std::move(args), .env = process::current_env()};
    process::env_remove(cmd.env, "JOURNAL_STREAM");
    process::env_set(cmd.env, "NO_COLOR", "1");
    for (const auto& kv : extra_env) {
        if (kv.front() == '-') {  // "-NAME": unset
            process::env_remove(cmd.env, kv.substr(1));
            continue;
        }
        const auto eq = kv.find('=');
        process::env_set(cmd.env, kv.substr(0, eq), kv.substr(eq + 1));
    }
    auto r = process::run(cmd, {.deadline = std::chrono::seconds(30)});
    EXPECT_TRUE(r) << (r ? "" : r.error().to_string());
    if (!r) return {};
    EXPECT_FALSE(r->timed_out);
    return {r->status.code.value_or(-1), r->stdout_bytes, r->stderr_bytes};
}

TEST(ExecutableCli, VersionForms) {
    const auto flag = run({"--version"});
    EXPECT_EQ(flag.status, 0);
    EXPECT_TRUE(std::regex_match(
        flag.out, std::regex(R"(veltrane-agent-server 1\.0\.75 \(([0-9a-f]{9}|unknown)\)\n)")))
        << flag.out;
    EXPECT_EQ(flag.err, "");

    const auto sub = run({"version"});
    EXPECT_EQ(sub.status, 0);
    EXPECT_TRUE(std::regex_match(
        sub.out, std::regex(R"(veltrane-agent-server 1\.0\.75 \(git ([0-9a-f]{9}|unknown)\)\n)")))
        << sub.out;
    // Both forms carry the same build identifier.
    EXPECT_EQ(flag.out.substr(flag.out.find('(') + 1), sub.out.substr(sub.out.find("(git ") + 5));
}

TEST(ExecutableCli, UsageErrorsExitTwo) {
    const auto bare = run({});
    EXPECT_EQ(bare.status, 2);
    EXPECT_EQ(bare.out, "");
    EXPECT_NE(bare.err.find("VelTrane RMM agent \u2014 Linux server variant"), std::string::npos)
        << bare.err;
    EXPECT_NE(bare.err.find("Usage:"), std::string::npos);

    const auto fim = run({"fim"});
    EXPECT_EQ(fim.status, 2);
    EXPECT_NE(fim.err.find("accept-baseline"), std::string::npos) << fim.err;

    for (const std::vector<std::string>& args : {std::vector<std::string>{"status", "--version"},
                                                 {"enroll", "--install-token", "ABC"},
                                                 {"diagnostic", "--journal-lines", "-1"},
                                                 {"nonsense"}}) {
        const auto r = run(args);
        EXPECT_EQ(r.status, 2) << args[0] << " " << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_FALSE(r.err.empty());
    }
}

TEST(ExecutableCli, ConfigOptionBeforeOrAfterTheSubcommand) {
    const std::string dir = ::testing::TempDir();  // an existing directory counts as present
    const auto before = run({"--config", dir, "status"});
    const auto after = run({"status", "--config=" + dir});
    EXPECT_EQ(before.status, 0);
    EXPECT_EQ(after.status, 0);
    EXPECT_EQ(before.out, after.out);
    EXPECT_NE(before.out.find("config:   " + dir + " (present)\n"), std::string::npos)
        << before.out;
    EXPECT_NE(before.out.find("identity: /etc/opt/veltrane/agent-server/identity.json ("),
              std::string::npos);
    EXPECT_EQ(
        run({"status", "--config", dir + "/missing.yaml"}).out.find("missing.yaml (MISSING)") ==
            std::string::npos,
        false);
}

TEST(ExecutableCli, SubcommandErrorIsOneErrorBlockAndStatusOne) {
    // The server check precedes everything else, so this never reaches the network.
    const auto r = run({"enroll", "--server", "ftp://example.invalid", "--install-token", "X"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.rfind("Error: ", 0), 0u) << r.err;
    EXPECT_EQ(r.err.find("Error: ", 1), std::string::npos) << r.err;
}

TEST(ExecutableCli, LogLevelOverridesTheEnvironmentFilterWhenItParses) {
    // A resumed enrollment towards a closed port logs "enroll.resume" at info, then fails.
    const std::vector<std::string> enroll = {"enroll", "--server", "http://127.0.0.1:1/api/v2",
                                             "--enrollment-id", "e-1"};
    struct Case {
        const char* env_filter;
        std::optional<std::string> flag;
        bool info_shown;
        bool warned;
    };
    const Case cases[] = {
        {"off", std::nullopt, false, false}, {"off", "info", true, false},
        {"info", "warn", false, false},      {"warn", "veltrane_agent_server=debug", true, false},
        {"info", "loud", true, true},  // not a filter: the environment's stays, one warning
        {"off", "loud", false, false},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = enroll;
        if (c.flag) args.insert(args.begin(), {"--log-level", *c.flag});
        const auto r = run(args, {std::string("VELTRANE_LOG=") + c.env_filter});
        SCOPED_TRACE(std::string(c.env_filter) + " / " + c.flag.value_or("-"));
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_EQ(r.out.find("enroll.resume") != std::string::npos, c.info_shown) << r.out;
        EXPECT_EQ(r.out.find("cli.log_level_invalid") != std::string::npos, c.warned) << r.out;
    }
}

// Standard output is a pipe here, never a terminal: colour depends on NO_COLOR alone, and
// the journal's JSON is never coloured.
TEST(ExecutableCli, LogColourFollowsNoColorNotTheTerminal) {
    const std::vector<std::string> enroll = {"enroll", "--server", "http://127.0.0.1:1/api/v2",
                                             "--enrollment-id", "e-1"};
    struct Case {
        std::vector<std::string> env;
        bool coloured;
        bool json;
    };
    const Case cases[] = {
        {{"-NO_COLOR"}, true, false},
        {{"NO_COLOR="}, true, false},
        {{"NO_COLOR=1"}, false, false},
        {{"-NO_COLOR", "JOURNAL_STREAM=8:1234"}, false, true},
    };
    for (const auto& c : cases) {
        auto env = c.env;
        env.push_back("VELTRANE_LOG=info");
        const auto r = run(enroll, env);
        SCOPED_TRACE(c.env.front() + (c.env.size() > 1 ? " " + c.env[1] : ""));
        ASSERT_NE(r.out.find("enroll.resume"), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find('\x1b') != std::string::npos, c.coloured) << r.out;
        EXPECT_EQ(r.out.front() == '{', c.json) << r.out;
    }
}

}  // namespace
