// The daemon's stop ends the programs it runs: stopped with SIGTERM while its firewall
// detection (a stand-in `ufw` that does not end by itself, in a process group of its own as
// every program the agent runs) is running, the daemon has ended it by the time it exits.
#include <signal.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include <rmm_testing/agent_world.hpp>
#include <rmm_testing/eventually.hpp>
#include <rmm_testing/net_ns.hpp>
#include <rmm_testing/processes.hpp>

namespace {

using namespace std::chrono_literals;
using rmm_testing::AgentWorld;
using rmm_testing::eventually;

TEST(DaemonStopE2E, SigtermEndsTheProgramTheDaemonIsRunning) {
    RMM_SKIP_WITHOUT_NAMESPACES();
    if (auto why = rmm_testing::enter_private_netns()) GTEST_FAIL() << *why;

    rmm_testing::AgentWorldOptions options;
    options.program = VAS_BINARY;
    options.overlays = {"/usr/sbin"};
    AgentWorld world(options);
    // The firewall detection's first program: it says its pid and waits (far past the stop's
    // graces, short of the detection's own deadline).
    world.stage_file("/usr/sbin/ufw",
                     "#!/bin/sh\necho $$ > /run/ufw-stand-in.pid\nexec sleep 250\n", 0755);
    auto& agent = world.agent();
    ASSERT_TRUE(world.start());
    auto logs = [&] {
        return "--- stdout\n" + agent.stdout_text() + "--- stderr\n" + agent.stderr_text();
    };
    ASSERT_TRUE(world.notify().wait_for("READY=1", 120s)) << logs();

    const auto pid_file = world.agent_path("/run/ufw-stand-in.pid");
    pid_t stand_in = 0;
    ASSERT_TRUE(eventually(
        [&] {
            std::ifstream in(pid_file);
            return static_cast<bool>(in >> stand_in) && stand_in > 0;
        },
        180s))
        << logs();
    ASSERT_TRUE(rmm_testing::process_alive(stand_in));

    ASSERT_TRUE(agent.signal(SIGTERM));
    const auto code = agent.wait_for_exit(120s);
    ASSERT_TRUE(code.has_value()) << logs();
    EXPECT_EQ(*code, 0) << logs();
    EXPECT_FALSE(rmm_testing::process_alive(stand_in))
        << "the daemon exited leaving its program (pid " << stand_in << ") running\n"
        << logs();
}

}  // namespace
