// The agent's world for end-to-end tests: files staged anywhere in the agent's namespace,
// setup commands, an overlay that keeps the host's /etc untouched, commands run beside the
// daemon, and a restart that keeps the namespace's files, as a service manager's restart does.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include <rmm_testing/agent_world.hpp>
#include <rmm_testing/eventually.hpp>
#include <rmm_testing/net_ns.hpp>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using rmm_testing::AgentWorld;

using rmm_testing::eventually;

TEST(AgentWorldKit, StagedFilesSetupOverlayAndARestartThatKeepsTheFiles) {
    RMM_SKIP_WITHOUT_NAMESPACES();
    if (auto why = rmm_testing::enter_private_netns()) GTEST_FAIL() << *why;

    const std::string probe = "/etc/agent-world-probe-" + std::to_string(::getpid());
    rmm_testing::AgentWorldOptions options;
    options.program = VAS_BINARY;
    options.overlays = {"/etc"};
    options.setup = {"mount -t tmpfs -o mode=0755 tmpfs /srv"};
    AgentWorld world(options);
    world.stage_file("/srv/app/config.txt", "staged\n", 0600);
    world.stage_file(probe, "inside only\n");
    auto& agent = world.agent();
    ASSERT_TRUE(world.start());
    auto logs = [&] {
        return "--- stdout\n" + agent.stdout_text() + "--- stderr\n" + agent.stderr_text();
    };
    ASSERT_TRUE(world.notify().wait_for("READY=1", 120s)) << logs();

    const auto seen = world.run_in_agent(
        "stat -c %a /srv/app/config.txt; cat /srv/app/config.txt; findmnt -n -o FSTYPE /srv");
    EXPECT_EQ(seen.exit_code, 0) << seen.output;
    EXPECT_EQ(seen.output, "600\nstaged\ntmpfs\n");
    EXPECT_TRUE(fs::exists(world.agent_path(probe)));
    EXPECT_FALSE(fs::exists(probe));

    // Killed as a crash would end it, then started again: no second enrollment, the identity
    // and the staged files are still there, and the daemon comes up once more.
    ASSERT_TRUE(agent.wait_for_signal_caught(SIGTERM, 30s));
    ASSERT_EQ(world.restart_daemon(SIGKILL, 30s), 128 + SIGKILL);
    ASSERT_TRUE(eventually([&] { return world.notify().count("READY=1") >= 2; }, 120s)) << logs();
    EXPECT_EQ(agent.stderr_text().find("Enrollment approved."), std::string::npos) << logs();
    EXPECT_TRUE(fs::exists(world.agent_path("/etc/opt/veltrane/agent-server/identity.json")));
    EXPECT_EQ(world.run_in_agent("cat /srv/app/config.txt").output, "staged\n");

    ASSERT_TRUE(agent.wait_for_signal_caught(SIGTERM, 30s));
    ASSERT_TRUE(agent.signal(SIGTERM));
    EXPECT_EQ(agent.wait_for_exit(60s), 0) << logs();
    EXPECT_FALSE(fs::exists(probe));
}

// A daemon that cannot start ends the wait for its readiness at once, not at the time limit.
TEST(AgentWorldKit, AProgramThatDiesEndsTheWaitForReadiness) {
    RMM_SKIP_WITHOUT_NAMESPACES();
    if (auto why = rmm_testing::enter_private_netns()) GTEST_FAIL() << *why;
    rmm_testing::AgentWorldOptions options;
    options.program = "/bin/false";  // its "enroll" fails, so the namespace's script ends
    AgentWorld world(options);
    ASSERT_TRUE(world.start());
    const auto begun = std::chrono::steady_clock::now();
    EXPECT_FALSE(world.notify().wait_for("READY=1", 300s));
    EXPECT_LT(std::chrono::steady_clock::now() - begun, 150s);
    EXPECT_TRUE(world.agent().has_exited());
    EXPECT_EQ(world.agent().exit_text(), "exited with status 1");
}

}  // namespace
