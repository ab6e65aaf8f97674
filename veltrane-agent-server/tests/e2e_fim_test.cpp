// File-integrity monitoring through the real binary: `fim accept-baseline`, and the daemon's
// watcher publishing fim_event through nats-server.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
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
using rmm_testing::MountNsProcess;

constexpr const char* kSettings = "/etc/opt/veltrane/agent-server/fim-paths.yaml";

TEST(FimCli, AcceptBaselinePrintsItsLineAndFailsWithAnError) {
    RMM_SKIP_WITHOUT_NAMESPACES();
    {
        MountNsProcess p({.program = "/bin/sh",
                          .args = {"-c", std::string(VAS_BINARY) +
                                             " fim accept-baseline && stat -c %a "
                                             "/var/opt/veltrane/agent-server/fim-baseline.json"},
                          .env = {},
                          .setup = {"mkdir -p /var/opt/veltrane/watched/sub",
                                    "echo a > /var/opt/veltrane/watched/a",
                                    "echo b > /var/opt/veltrane/watched/sub/b",
                                    "ln -s /etc/passwd /var/opt/veltrane/watched/link",
                                    "mkfifo /var/opt/veltrane/watched/fifo"},
                          .overlays = {},
                          .keep_namespace = false});
        // Switched off: re-baselining still runs.
        p.stage_file(kSettings, "enabled: false\npaths: [\"/var/opt/veltrane/w*\"]\n");
        ASSERT_TRUE(p.start());
        ASSERT_EQ(p.wait_for_exit(60s), 0) << p.stderr_text();
        EXPECT_EQ(p.stdout_text(), "fim: re-baselined 2 file(s) as known-good\n600\n");
    }
    {
        MountNsProcess p({.program = VAS_BINARY,
                          .args = {"fim", "accept-baseline"},
                          .env = {},
                          .setup = {"touch /var/opt/veltrane/agent-server"},  // not a directory
                          .overlays = {},
                          .keep_namespace = false});
        ASSERT_TRUE(p.start());
        EXPECT_EQ(p.wait_for_exit(60s), 1);
        EXPECT_EQ(p.stdout_text(), "");
        EXPECT_EQ(p.stderr_text().rfind("Error: ", 0), 0u) << p.stderr_text();
    }
}

TEST(FimDaemon, ChangesBelowTheRootsArePublished) {
    RMM_SKIP_WITHOUT_NAMESPACES();
    if (auto why = rmm_testing::enter_private_netns()) GTEST_FAIL() << *why;
    rmm_testing::AgentWorldOptions options;
    options.program = VAS_BINARY;
    options.setup = {"mount -t tmpfs -o mode=0755 tmpfs /srv"};
    AgentWorld world(options);
    world.stage_file(kSettings, "enabled: true\npaths:\n  - /srv/data\n");
    world.stage_file("/srv/data/config.txt", "port 22\n");
    auto& agent = world.agent();
    const std::size_t events = world.peer().subscribe(AgentWorld::subject("event.fim_event"));
    ASSERT_TRUE(world.start());
    auto logs = [&] {
        return "--- stdout\n" + agent.stdout_text() + "--- stderr\n" + agent.stderr_text();
    };
    ASSERT_TRUE(world.notify().wait_for("READY=1", 120s)) << logs();
    ASSERT_TRUE(agent.wait_for_stdout("fim.started", 60s)) << logs();
    // The start-up recorded the baseline; the watches follow it.
    const fs::path baseline = world.agent_path("/var/opt/veltrane/agent-server/fim-baseline.json");
    for (int i = 0; i < 100 && !fs::exists(baseline); ++i) std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(fs::exists(baseline)) << logs();

    auto next_fim = [&](std::chrono::milliseconds within =
                            30s) -> std::optional<rmm_protocol::FimEvent> {
        auto m = world.peer().next(events, within);
        if (!m) return std::nullopt;
        const auto ev =
            rmm_protocol::codec::decode<rmm_protocol::AgentEvent>(rmm_protocol::ByteSpan(
                reinterpret_cast<const std::uint8_t*>(m->data.data()), m->data.size()));
        if (!ev || !ev->event) return std::nullopt;
        EXPECT_EQ(ev->tenant_id, "t1");
        EXPECT_EQ(ev->schema_version, 1u);
        const auto* fim = std::get_if<rmm_protocol::FimEvent>(&*ev->event);
        if (!fim) return std::nullopt;
        return *fim;
    };
    auto replace = [&](const std::string& path, const std::string& content) {
        const fs::path staging = world.agent_path("/srv/staging");
        std::ofstream(staging, std::ios::binary | std::ios::trunc) << content;
        fs::rename(staging, world.agent_path(path));
    };
    // The watches exist once a file renamed in is reported. They handle their events in
    // order, so once a file renamed in after the probes is reported, every probe has been.
    bool watching = false;
    for (int i = 0; i < 300 && !watching; ++i) {
        replace("/srv/data/probe", std::to_string(i));
        watching = next_fim(200ms).has_value();
    }
    ASSERT_TRUE(watching) << logs();
    replace("/srv/data/probes-seen", "");
    for (bool seen = false; !seen;) {
        auto ev = next_fim();
        ASSERT_TRUE(ev.has_value()) << logs();
        seen = ev->path == "/srv/data/probes-seen";
    }

    replace("/srv/data/config.txt", "port 2222\n");
    auto modified = next_fim();
    ASSERT_TRUE(modified.has_value()) << logs();
    EXPECT_EQ(modified->change, "modified");
    EXPECT_EQ(modified->path, "/srv/data/config.txt");
    EXPECT_EQ(modified->old_sha256.size(), 64u);
    EXPECT_EQ(modified->new_sha256.size(), 64u);
    EXPECT_NE(modified->old_sha256, modified->new_sha256);
    EXPECT_EQ(modified->size_bytes, 10u);
    EXPECT_TRUE(modified->timestamp.has_value());

    replace("/srv/data/new.txt", "");
    auto created = next_fim();
    ASSERT_TRUE(created.has_value()) << logs();
    EXPECT_EQ(created->change, "created");
    EXPECT_EQ(created->old_sha256, "");
    EXPECT_EQ(created->new_sha256,
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(created->size_bytes, 0u);

    fs::remove(world.agent_path("/srv/data/config.txt"));
    auto deleted = next_fim();
    ASSERT_TRUE(deleted.has_value()) << logs();
    EXPECT_EQ(deleted->change, "deleted");
    EXPECT_EQ(deleted->new_sha256, "");
    EXPECT_EQ(deleted->size_bytes, 0u);

    ASSERT_TRUE(agent.signal(SIGTERM));
    EXPECT_EQ(agent.wait_for_exit(60s), 0) << logs();
}

}  // namespace
