// The ransomware guard through the real binary: files written below the agent's /srv are
// judged and the signals reach the harness peer as ransomware_signal events.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include <rmm_protocol/agent_event.hpp>
#include <rmm_protocol/codec.hpp>
#include <rmm_testing/agent_world.hpp>
#include <rmm_testing/mount_ns.hpp>
#include <rmm_testing/net_ns.hpp>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using rmm_testing::AgentWorld;

std::string random_bytes(std::size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(gen() & 0xFF);
    return s;
}

TEST(RansomwareGuard, SignalsArePublished) {
    RMM_SKIP_WITHOUT_NAMESPACES();
    if (auto why = rmm_testing::enter_private_netns()) GTEST_FAIL() << *why;
    rmm_testing::AgentWorldOptions options;
    options.program = VAS_BINARY;
    options.setup = {"mount -t tmpfs -o mode=0755 tmpfs /srv", "mkdir -p /srv/data"};
    AgentWorld world(options);
    world.stage_file("/etc/opt/veltrane/agent-server/ransomware-paths.yaml",
                     "paths: [/srv/data]\nextension_threshold: 3\n");
    auto& agent = world.agent();
    const std::size_t events =
        world.peer().subscribe(AgentWorld::subject("event.ransomware_signal"));
    ASSERT_TRUE(world.start());
    auto logs = [&] {
        return "--- stdout\n" + agent.stdout_text() + "--- stderr\n" + agent.stderr_text();
    };
    ASSERT_TRUE(world.notify().wait_for("READY=1", 120s)) << logs();
    ASSERT_TRUE(agent.wait_for_stdout("ransomware_guard.started", 60s)) << logs();

    auto next_signal =
        [&](std::chrono::milliseconds limit) -> std::optional<rmm_protocol::RansomwareSignalEvent> {
        auto m = world.peer().next(events, limit);
        if (!m) return std::nullopt;
        const auto ev =
            rmm_protocol::codec::decode<rmm_protocol::AgentEvent>(rmm_protocol::ByteSpan(
                reinterpret_cast<const std::uint8_t*>(m->data.data()), m->data.size()));
        if (!ev || !ev->event) return std::nullopt;
        EXPECT_EQ(ev->tenant_id, "t1");
        EXPECT_EQ(ev->agent_id, "a1");
        EXPECT_EQ(ev->schema_version, 1u);
        EXPECT_EQ(ev->event_id.size(), 36u);
        const auto* s = std::get_if<rmm_protocol::RansomwareSignalEvent>(&*ev->event);
        if (!s) return std::nullopt;
        return *s;
    };
    auto write = [&](const std::string& path, const std::string& bytes) {
        std::ofstream(world.agent_path(path), std::ios::binary | std::ios::trunc) << bytes;
    };

    // A random file: high entropy (the watch may take a moment after the started line).
    std::optional<rmm_protocol::RansomwareSignalEvent> got;
    for (int i = 0; i < 50 && !got; ++i) {
        write("/srv/data/report.locked", random_bytes(4096, i));
        got = next_signal(200ms);
    }
    ASSERT_TRUE(got.has_value()) << logs();
    EXPECT_EQ(got->signal_kind, "high_entropy");
    EXPECT_EQ(got->severity, got->entropy >= 7.97 ? "high" : "medium");
    EXPECT_EQ(got->paths, std::vector<std::string>{"/srv/data/report.locked"});
    EXPECT_GE(got->entropy, 7.9);
    EXPECT_EQ(got->event_count, 1u);
    EXPECT_TRUE(got->timestamp.has_value());
    EXPECT_EQ(got->details_json.rfind("{\"critical_entropy_threshold\":7.97,\"entropy\":", 0), 0u);
    while (next_signal(500ms)) {
    }

    // Plain files under two more extensions: the third distinct one is a mass change.
    write("/srv/data/notes.x2", "hello");
    write("/srv/data/notes.x3", "hello");
    got = next_signal(30s);
    ASSERT_TRUE(got.has_value()) << logs();
    EXPECT_EQ(got->signal_kind, "mass_extension_change");
    EXPECT_EQ(got->severity, "high");
    EXPECT_LT(got->entropy, 7.9);  // the plain text's head, below the threshold
    EXPECT_NE(got->details_json.find("\"mass_change_extensions\":3,"), std::string::npos);
    ASSERT_FALSE(got->paths.empty());
    EXPECT_EQ(got->paths.front(), "/srv/data/notes.x3");
    while (next_signal(500ms)) {
    }

    // A burst of random files: the guard disables itself with its own signal.
    for (int i = 0; i < 60; ++i)
        write("/srv/data/f" + std::to_string(i) + ".locked", random_bytes(4096, 500 + i));
    bool disabled = false;
    while (auto s = next_signal(10s)) {
        if (s->signal_kind != "guard_disabled") continue;
        EXPECT_EQ(s->severity, "high");
        EXPECT_EQ(s->details_json, R"({"reason":"signal_burst","threshold_per_min":50})");
        EXPECT_TRUE(s->paths.empty());
        EXPECT_EQ(s->event_count, 0u);
        disabled = true;
        break;
    }
    EXPECT_TRUE(disabled) << logs();

    ASSERT_TRUE(agent.signal(SIGTERM));
    EXPECT_EQ(agent.wait_for_exit(60s), 0) << logs();
}

}  // namespace
