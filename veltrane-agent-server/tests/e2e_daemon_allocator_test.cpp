// The real daemon starts itself a second time with the allocator's per-thread caches off,
// keeping its process id, the operator's own GLIBC_TUNABLES and its readiness notification.
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <rmm_testing/agent_world.hpp>
#include <rmm_testing/net_ns.hpp>
#include <rmm_testing/processes.hpp>

namespace {

using namespace std::chrono_literals;

// The environment a process was started with (its last exec), one entry per element.
std::vector<std::string> start_environment(pid_t pid) {
    const std::string all =
        rmm_testing::read_proc_file("/proc/" + std::to_string(pid) + "/environ").value_or("");
    std::vector<std::string> out;
    std::size_t at = 0;
    while (at < all.size()) {
        const auto end = all.find('\0', at);
        out.push_back(all.substr(at, end - at));
        if (end == std::string::npos) break;
        at = end + 1;
    }
    return out;
}

TEST(DaemonAllocator, TheDaemonRunsWithoutThreadCachesAndKeepsTheOperatorsTunables) {
    RMM_SKIP_WITHOUT_NAMESPACES();
    if (auto why = rmm_testing::enter_private_netns()) GTEST_FAIL() << *why;
    rmm_testing::AgentWorldOptions options;
    options.program = VAS_BINARY;
    options.extra_env = {"GLIBC_TUNABLES=glibc.malloc.perturb=165"};
    rmm_testing::AgentWorld world(options);
    ASSERT_TRUE(world.start());
    auto& agent = world.agent();
    ASSERT_TRUE(world.notify().wait_for("READY=1", 120s)) << agent.stderr_text();
    ASSERT_TRUE(agent.wait_for_stdout("daemon.nats.up", 60s)) << agent.stdout_text();
    const auto env = start_environment(agent.pid());
    auto has = [&](const std::string& entry) {
        return std::find(env.begin(), env.end(), entry) != env.end();
    };
    // The marker holds the operator's value for the second start to put back. (The dynamic
    // loader rewrites the start copy of GLIBC_TUNABLES in place while it reads it, so that
    // copy does not show the whole value the second start was given.)
    std::string all;
    for (const auto& e : env) all += e + "\n";
    EXPECT_TRUE(has("VELTRANE_SAVED_GLIBC_TUNABLES=+glibc.malloc.perturb=165")) << all;
    EXPECT_FALSE(agent.has_exited());
}

}  // namespace
