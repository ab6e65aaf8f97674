// The platform provider's rsync probe through the real binary, on a host without rsync: one
// warning when the telemetry loop builds its provider, and one more for each patch scan. A
// probe that hangs holds only the telemetry loop's task, not the daemon's readiness. A daemon
// whose NATS link is down at start builds no provider for the report, so it probes nothing.
#include <signal.h>

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include <rmm_testing/agent_world.hpp>
#include <rmm_testing/command_table.hpp>
#include <rmm_testing/mount_ns.hpp>
#include <rmm_testing/net_ns.hpp>
#include <rmm_testing/notify_socket.hpp>

#include "offline_daemon.hpp"

namespace {

namespace rp = rmm_protocol;
using namespace std::chrono_literals;
using rmm_testing::AgentWorld;

std::size_t count_of(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

TEST(RsyncProbe, TelemetryStartAndEachPatchScanSayThatRsyncIsMissing) {
    RMM_SKIP_WITHOUT_NAMESPACES();
    if (auto why = rmm_testing::enter_private_netns()) GTEST_FAIL() << *why;
    rmm_testing::AgentWorldOptions options;
    options.program = VAS_BINARY;
    options.overlays = {"/usr"};
    options.setup = {"rm -f /usr/bin/rsync /usr/local/bin/rsync /bin/rsync"};
    AgentWorld world(options);
    auto& peer = world.peer();
    const std::size_t replies = peer.subscribe(AgentWorld::subject("reply.>"));
    ASSERT_TRUE(world.start());
    const std::string warn = "rsync binary not found on PATH — file/folder backups will fail";
    auto output = [&] { return world.agent().stdout_text() + world.agent().stderr_text(); };
    ASSERT_TRUE(world.notify().wait_for("READY=1", 120s)) << output();
    rmm_testing::CommandTable table(peer, replies, world.signing_key());
    table.wait_answering();
    // The loop's task builds its provider before it says that it runs.
    ASSERT_TRUE(world.agent().wait_for_stdout("telemetry.collector.spawned", 120s)) << output();
    EXPECT_EQ(count_of(output(), warn), 1u) << output();
    EXPECT_EQ(count_of(output(), "BackupEngine ready"), 0u);

    for (int scan = 1; scan <= 2; ++scan) {
        const std::string cid = "scan-" + std::to_string(scan);
        const auto env = rmm_testing::command_envelope("id-" + cid, cid, rp::PatchScanCommand{});
        peer.publish(rmm_testing::command_subject(),
                     table.signed_bytes(env, rmm_testing::Sign::Key));
        bool answered = false;
        const auto deadline = std::chrono::steady_clock::now() + 120s;
        while (!answered && std::chrono::steady_clock::now() < deadline) {
            auto m = peer.next(replies, 5s);
            answered = m && rmm_testing::decode_reply(m->data).correlation_id == cid;
        }
        ASSERT_TRUE(answered) << output();
        EXPECT_EQ(count_of(output(), warn), 1u + scan) << output();
    }
    // A run that cannot start is told at debug with its error.
    EXPECT_NE(output().find("rsync probe failed: "), std::string::npos);
}

TEST(RsyncProbe, AProbeThatHangsDoesNotHoldReadiness) {
    // An rsync that never answers: the telemetry loop's task waits for the probe until its
    // deadline, while the daemon's start goes on and tells its readiness. The probe's outcome
    // comes later, and the loop begins after it.
    RMM_SKIP_WITHOUT_NAMESPACES();
    if (auto why = rmm_testing::enter_private_netns()) GTEST_FAIL() << *why;
    rmm_testing::AgentWorldOptions options;
    options.program = VAS_BINARY;
    options.overlays = {"/usr"};
    options.setup = {"rm -f /usr/local/bin/rsync /usr/bin/rsync /bin/rsync",
                     "printf '#!/bin/sh\\nexec sleep 600\\n' > /usr/bin/rsync",
                     "chmod 0755 /usr/bin/rsync"};
    AgentWorld world(options);
    ASSERT_TRUE(world.start());
    const std::string warn = "rsync binary not found on PATH — file/folder backups will fail";
    auto output = [&] { return world.agent().stdout_text() + world.agent().stderr_text(); };
    ASSERT_TRUE(world.notify().wait_for("READY=1", 120s)) << output();
    const std::string at_ready = output();
    EXPECT_EQ(at_ready.find(warn), std::string::npos) << at_ready;
    EXPECT_EQ(at_ready.find("BackupEngine ready"), std::string::npos) << at_ready;
    EXPECT_EQ(at_ready.find("telemetry.collector.spawned"), std::string::npos) << at_ready;
    // The probe's deadline ends the stand-in; then the loop begins.
    ASSERT_TRUE(world.agent().wait_for_stdout("telemetry.collector.spawned", 120s)) << output();
    const std::string later = output();
    const auto probed = later.find(warn);
    ASSERT_NE(probed, std::string::npos) << later;
    EXPECT_LT(probed, later.find("telemetry.collector.spawned")) << later;
    EXPECT_EQ(count_of(later, warn), 1u) << later;
}

class RsyncProbeOffline : public vas_tests::OfflineDaemonTest {};

TEST_F(RsyncProbeOffline, ADaemonWhoseNatsLinkIsDownAtStartProbesNothingForTheReport) {
    // An enrolled agent whose relay cannot be reached: the telemetry loop says that it has
    // no link and ends before anything reads the host; no rsync record at any level.
    rmm_testing::FakeNotifySocket sock;
    auto opts = daemon_options(sock);
    opts.env.push_back("VELTRANE_BOOTSTRAP_TOKEN=tok");
    rmm_testing::MountNsProcess p(opts);
    p.stage_file("/etc/opt/veltrane/agent-server/identity.json",
                 R"({"agent_id":"a","tenant_id":"t","signing_key_id":"k"})");
    ASSERT_TRUE(p.start());
    auto output = [&] { return p.stdout_text() + p.stderr_text(); };
    ASSERT_TRUE(sock.wait_for("READY=1", 120s)) << output();
    ASSERT_TRUE(p.wait_for_stdout("telemetry.collector.no_nats", 30s)) << output();
    ASSERT_TRUE(p.wait_for_stdout("daemon.watchdog", 30s)) << output();
    EXPECT_EQ(count_of(output(), "telemetry.collector.no_nats"), 1u) << output();
    EXPECT_EQ(output().find("rsync"), std::string::npos) << output();
    EXPECT_EQ(output().find("BackupEngine"), std::string::npos) << output();
    ASSERT_TRUE(p.wait_for_signal_caught(SIGTERM, 30s));
    p.signal(SIGTERM);
    EXPECT_EQ(p.wait_for_exit(40s), 0);
}

}  // namespace
