// The real daemon in a private mount namespace (tmpfs over the product's directories) with
// a fake systemd notification socket.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <rmm_base/time.hpp>

#if __has_include(<rmm_testing/mount_ns.hpp>)
#include <rmm_testing/agent_world.hpp>
#include <rmm_testing/command_table.hpp>
#include <rmm_testing/mount_ns.hpp>
#include <rmm_testing/net_ns.hpp>
#include <rmm_testing/notify_socket.hpp>

#include "offline_daemon.hpp"
#define VAS_HAVE_TEST_KIT 1
#endif

namespace {

#ifndef VAS_HAVE_TEST_KIT
// These tests need the shared test kit (library rmm_testing) linked into this binary.
TEST(DaemonE2E, NeedsTheTestKit) {
    GTEST_SKIP() << "rmm_testing is not linked into this test";
}
#else

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using rmm_testing::FakeNotifySocket;
using rmm_testing::MountNsOptions;
using rmm_testing::MountNsProcess;

struct Record {
    std::string event;
    nlohmann::json json;
};

// The JSON log records of standard output, in order.
std::vector<Record> records(const std::string& out) {
    std::vector<Record> r;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        auto j = nlohmann::json::parse(line, nullptr, false);
        if (j.is_discarded() || !j.is_object()) continue;
        std::string event;
        if (auto f = j.find("fields"); f != j.end() && f->is_object() && f->contains("event")) {
            event = (*f)["event"].get<std::string>();
        } else if (auto e = j.find("event"); e != j.end() && e->is_string()) {
            event = e->get<std::string>();
        }
        r.push_back({event, j});
    }
    return r;
}

std::vector<std::string> events(const std::string& out) {
    std::vector<std::string> e;
    for (const auto& r : records(out)) e.push_back(r.event);
    return e;
}

// True when `wanted` occur in `all` in this relative order.
bool in_order(const std::vector<std::string>& all, const std::vector<std::string>& wanted) {
    std::size_t at = 0;
    for (const auto& e : all) {
        if (at < wanted.size() && e == wanted[at]) ++at;
    }
    return at == wanted.size();
}

std::string joined(const std::vector<std::string>& v) {
    std::string s;
    for (const auto& e : v) s += e + "\n";
    return s;
}

class DaemonE2E : public vas_tests::OfflineDaemonTest {};

TEST_F(DaemonE2E, StartsWithoutIdentityThenStopsOnSigterm) {
    FakeNotifySocket sock;
    MountNsProcess p(daemon_options(sock));
    ASSERT_TRUE(p.start());
    ASSERT_TRUE(sock.wait_for("READY=1", 60s)) << p.stdout_text() << p.stderr_text();
    ASSERT_TRUE(p.wait_for_stdout("daemon.watchdog.ungated", 10s)) << p.stdout_text();
    const auto startup = events(p.stdout_text());
    EXPECT_TRUE(in_order(
        startup,
        {"daemon.start", "daemon.config_fallback_dev", "daemon.config_loaded", "daemon.queue_open",
         "daemon.alerts_bootstrap_absent", "daemon.no_bootstrap_token", "daemon.nats.skipped",
         "daemon.retention_spawned", "daemon.disk_retention_spawned", "script.executor.no_agent_id",
         "synthetic.disabled.no_agent_id", "daemon.watchdog.ungated"}))
        << joined(startup);
    for (const auto& r : records(p.stdout_text())) {
        if (r.event == "daemon.nats.skipped") {
            EXPECT_NE(r.json.dump().find("identity.json missing or incomplete; run `enroll` first"),
                      std::string::npos);
        }
    }
    // The development fallback puts the queue in TMPDIR.
    EXPECT_TRUE(fs::exists(tmp_ / "veltrane-agent-server-dev.db"));
    EXPECT_EQ(sock.count("WATCHDOG=1"), 0u);

    ASSERT_TRUE(p.wait_for_signal_caught(SIGTERM, 30s));
    ASSERT_TRUE(p.wait_for_signal_caught(SIGINT, 30s));
    ASSERT_TRUE(p.signal(SIGTERM));
    // A second signal during shutdown changes nothing.
    std::this_thread::sleep_for(20ms);
    p.signal(SIGINT);
    const auto status = p.wait_for_exit(40s);
    ASSERT_TRUE(status) << p.stdout_text();
    EXPECT_EQ(*status, 0) << p.stderr_text();
    EXPECT_TRUE(sock.wait_for("STOPPING=1", 5s));
    const auto all = events(p.stdout_text());
    EXPECT_TRUE(in_order(all, {"daemon.signal", "daemon.shutdown_begin", "daemon.exit"}))
        << joined(all);
    EXPECT_EQ(std::count(all.begin(), all.end(), "daemon.signal"), 1);
    EXPECT_EQ(p.stderr_text(), "");
}

TEST_F(DaemonE2E, NatsDecisionAndAgentIdTable) {
    struct Case {
        const char* name;
        const char* identity;  // nullptr: no identity file
        const char* token;     // VELTRANE_BOOTSTRAP_TOKEN, nullptr: unset
        const char* env_agent_id;
        const char* nats_event;
        const char* nats_reason;  // for daemon.nats.skipped
        bool executor_has_agent_id;
    };
    const std::vector<Case> cases = {
        {"no_identity_env_agent_id", nullptr, nullptr, "env-agent", "daemon.nats.skipped",
         "identity.json missing or incomplete; run `enroll` first", true},
        {"identity_without_token", R"({"agent_id":"a","tenant_id":"t"})", "", nullptr,
         "daemon.nats.skipped", "bootstrap_token unavailable", true},
        {"identity_without_tenant", R"({"agent_id":"a"})", "tok", nullptr, "daemon.nats.skipped",
         "identity.json missing tenant_id; run `enroll` first", true},
        // The identity's "unknown" agent id disables both even with VELTRANE_AGENT_ID set.
        {"unknown_agent_id", R"({"agent_id":"unknown"})", nullptr, "env-agent",
         "daemon.nats.skipped", "bootstrap_token unavailable", false},
        // A refused identity (its agent id is not a safe id) leaves VELTRANE_AGENT_ID, which
        // is held to the same check: none, so both are disabled.
        {"refused_identity_unsafe_env_agent_id", R"({"agent_id":"a.b","tenant_id":"t"})", nullptr,
         "../x", "daemon.nats.skipped", "identity.json missing or incomplete; run `enroll` first",
         false},
        {"full_identity_and_token", R"({"agent_id":"a","tenant_id":"t","signing_key_id":"k"})",
         "tok", nullptr, nullptr, nullptr, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeNotifySocket sock;
        auto opts = daemon_options(sock);
        // Everything the daemon might dial stays on the loopback interface.
        if (c.token) opts.env.push_back(std::string("VELTRANE_BOOTSTRAP_TOKEN=") + c.token);
        if (c.env_agent_id) opts.env.push_back(std::string("VELTRANE_AGENT_ID=") + c.env_agent_id);
        MountNsProcess p(opts);
        if (c.identity) p.stage_file("/etc/opt/veltrane/agent-server/identity.json", c.identity);
        ASSERT_TRUE(p.start());
        ASSERT_TRUE(sock.wait_for("READY=1", 60s)) << p.stdout_text() << p.stderr_text();
        ASSERT_TRUE(p.wait_for_stdout("daemon.watchdog", 10s));
        const std::string out = p.stdout_text();
        const auto ev = events(out);
        if (c.nats_event) {
            EXPECT_NE(std::find(ev.begin(), ev.end(), c.nats_event), ev.end()) << out;
            EXPECT_NE(out.find(c.nats_reason), std::string::npos) << out;
        } else {
            // Brought up or failed, but never skipped; the signing key id is reported first.
            EXPECT_EQ(std::find(ev.begin(), ev.end(), "daemon.nats.skipped"), ev.end()) << out;
            EXPECT_TRUE(in_order(ev, {"daemon.jwt_static", "daemon.cmd_signing.pinned"}))
                << joined(ev);
        }
        const bool no_agent =
            std::find(ev.begin(), ev.end(), "script.executor.no_agent_id") != ev.end();
        const bool synthetic_off =
            std::find(ev.begin(), ev.end(), "synthetic.disabled.no_agent_id") != ev.end();
        EXPECT_EQ(no_agent, !c.executor_has_agent_id) << out;
        EXPECT_EQ(synthetic_off, !c.executor_has_agent_id) << out;
        ASSERT_TRUE(p.wait_for_signal_caught(SIGTERM, 30s));
        p.signal(SIGTERM);
        EXPECT_EQ(p.wait_for_exit(40s), 0);
    }
}

TEST_F(DaemonE2E, BrokenConfigFallsBackToDevelopmentDefaults) {
    FakeNotifySocket sock;
    MountNsProcess p(daemon_options(sock));
    p.stage_file("/etc/opt/veltrane/agent-server/config.yaml", "telemetry: [\n");
    ASSERT_TRUE(p.start());
    ASSERT_TRUE(sock.wait_for("READY=1", 60s)) << p.stdout_text() << p.stderr_text();
    bool saw = false;
    for (const auto& r : records(p.stdout_text())) {
        if (r.event != "daemon.config_fallback_dev") continue;
        saw = true;
        EXPECT_NE(r.json.dump().find("config parse: "), std::string::npos) << r.json.dump();
    }
    EXPECT_TRUE(saw) << p.stdout_text();
    EXPECT_TRUE(fs::exists(tmp_ / "veltrane-agent-server-dev.db"));
    ASSERT_TRUE(p.wait_for_signal_caught(SIGTERM, 30s));
    p.signal(SIGTERM);
    EXPECT_EQ(p.wait_for_exit(40s), 0);
}

TEST_F(DaemonE2E, UnwritableCacheDirectoryIsFatalBeforeReady) {
    FakeNotifySocket sock;
    auto opts = daemon_options(sock);
    // Root ignores permission bits: a read-only mount makes the directory unwritable.
    opts.setup = {"mkdir -p /var/opt/veltrane/agent-server/ro",
                  "mount -t tmpfs -o ro tmpfs /var/opt/veltrane/agent-server/ro"};
    MountNsProcess p(opts);
    p.stage_file(
        "/etc/opt/veltrane/agent-server/config.yaml",
        "telemetry:\n  cache_path: /var/opt/veltrane/agent-server/ro/cache/telemetry.db\n");
    ASSERT_TRUE(p.start());
    const auto status = p.wait_for_exit(60s);
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 1);
    EXPECT_EQ(
        p.stderr_text().rfind("Error: create cache dir /var/opt/veltrane/agent-server/ro/cache", 0),
        0u)
        << p.stderr_text();
    EXPECT_NE(p.stderr_text().find("Caused by:\n    Read-only file system (os error 30)"),
              std::string::npos)
        << p.stderr_text();
    EXPECT_EQ(sock.count("READY=1"), 0u);
    EXPECT_EQ(sock.count("STOPPING=1"), 0u);
}

TEST_F(DaemonE2E, StatusLinesWithAndWithoutIdentity) {
    const std::string version_prefix = "veltrane-agent-server 1.0.75 (";
    {
        MountNsProcess p({.program = VAS_BINARY,
                          .args = {"status"},
                          .env = {},
                          .setup = {},
                          .overlays = {},
                          .keep_namespace = false});
        ASSERT_TRUE(p.start());
        ASSERT_EQ(p.wait_for_exit(30s), 0);
        const std::string out = p.stdout_text();
        EXPECT_EQ(out.rfind(version_prefix, 0), 0u) << out;
        EXPECT_NE(out.find(")\nconfig:   /etc/opt/veltrane/agent-server/config.yaml (MISSING)\n"
                           "identity: /etc/opt/veltrane/agent-server/identity.json (MISSING (not "
                           "enrolled))\n"),
                  std::string::npos)
            << out;
    }
    {
        MountNsProcess p({.program = VAS_BINARY,
                          .args = {"status"},
                          .env = {},
                          .setup = {},
                          .overlays = {},
                          .keep_namespace = false});
        p.stage_file("/etc/opt/veltrane/agent-server/identity.json", R"({"agent_id":"a"})");
        p.stage_file("/etc/opt/veltrane/agent-server/config.yaml", "{}\n");
        ASSERT_TRUE(p.start());
        ASSERT_EQ(p.wait_for_exit(30s), 0);
        const std::string out = p.stdout_text();
        EXPECT_NE(out.find("config:   /etc/opt/veltrane/agent-server/config.yaml (present)\n"
                           "identity: /etc/opt/veltrane/agent-server/identity.json (present)\n"),
                  std::string::npos)
            << out;
    }
}

TEST_F(DaemonE2E, FirstWatchdogNotificationComesAboutTwentySecondsAfterStart) {
    FakeNotifySocket sock;
    MountNsProcess p(daemon_options(sock));
    ASSERT_TRUE(p.start());
    ASSERT_TRUE(sock.wait_for("READY=1", 60s)) << p.stdout_text();
    const auto ready_at = std::chrono::steady_clock::now();
    ASSERT_TRUE(sock.wait_for("WATCHDOG=1", 60s));
    const auto waited = std::chrono::steady_clock::now() - ready_at;
    EXPECT_GE(waited, 10s) << "the first tick only records the counter";
    ASSERT_TRUE(p.wait_for_signal_caught(SIGTERM, 30s));
    p.signal(SIGTERM);
    EXPECT_EQ(p.wait_for_exit(40s), 0);
}

// The inputs are read at their steps: the start is logged before any of them, the package
// clean-up runs before the configuration is read, the script policy is read twice
// (terminals, scripts), and with the link skipped for want of an identity the signing mode
// is never read. Seen through the daemon's own system calls.
TEST_F(DaemonE2E, InputsAreReadAtTheirSteps) {
    if (::access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "strace is not installed";
    FakeNotifySocket sock;
    auto opts = daemon_options(sock);
    const fs::path trace = tmp_ / "trace.txt";
    opts.args = {"-f",    "-qq",          "-s",
                 "256",   "-e",           "trace=openat,stat,newfstatat,write,execve",
                 "-o",    trace.string(), opts.program,
                 "daemon"};
    opts.program = "/usr/bin/strace";
    MountNsProcess p(opts);
    ASSERT_TRUE(p.start());
    ASSERT_TRUE(sock.wait_for("READY=1", 120s)) << p.stdout_text() << p.stderr_text();
    ASSERT_TRUE(p.wait_for_stdout("daemon.watchdog.ungated", 30s)) << p.stdout_text();
    std::this_thread::sleep_for(200ms);

    std::vector<std::string> lines;
    {
        std::ifstream in(trace);
        for (std::string line; std::getline(in, line);) lines.push_back(line);
    }
    const auto first = [&](const std::string& a, const std::string& b = "") {
        for (std::size_t i = 0; i < lines.size(); ++i) {
            if (lines[i].find(a) != std::string::npos &&
                (b.empty() || lines[i].find(b) != std::string::npos))
                return static_cast<long>(i);
        }
        return -1L;
    };
    const long started = first("write(", "daemon.start");
    ASSERT_GE(started, 0) << p.stdout_text();
    const long config = first("openat(", "/etc/opt/veltrane/agent-server/config.yaml");
    const long identity = first("openat(", "/etc/opt/veltrane/agent-server/identity.json");
    ASSERT_GE(config, 0);
    ASSERT_GE(identity, 0);
    EXPECT_LT(started, config);
    EXPECT_LT(started, identity);
    EXPECT_EQ(first("command-signing-mode.txt"), -1) << "the signing mode was read";
    // The duplicate-package clean-up (an rpm query where rpm is installed) comes before the
    // configuration is read.
    if (const long rpm = first("execve(", "rpm\""); rpm >= 0) {
        EXPECT_LT(started, rpm);
        EXPECT_LT(rpm, config);
    }

    const auto all = events(p.stdout_text());
    EXPECT_EQ(std::count(all.begin(), all.end(), "script.policy.inline_default"), 2) << joined(all);
}

// An rpm query that never answers holds the start-up only for its bound (60 s): the daemon
// still gets ready.
TEST_F(DaemonE2E, AHangingRpmQueryHoldsTheStartOnlyForItsBound) {
    FakeNotifySocket sock;
    auto opts = daemon_options(sock);
    opts.overlays = {"/usr/bin"};
    opts.setup = {
        "printf '#!/bin/sh\\nexec sleep 600\\n' > /usr/bin/rpm && chmod 755 /usr/bin/rpm"};
    MountNsProcess p(opts);
    ASSERT_TRUE(p.start());
    ASSERT_TRUE(sock.wait_for("READY=1", 120s)) << p.stdout_text() << p.stderr_text();
    const auto all = events(p.stdout_text());
    EXPECT_TRUE(in_order(all, {"daemon.start", "daemon.config_loaded"})) << joined(all);
}

// A marker that cannot be read leaves the watchdog idle with no record at all, even where
// the recorded previous version differs from the running one; the file stays as it was.
TEST_F(DaemonE2E, AnUnreadableMarkerLeavesTheWatchdogIdleWithoutARecord) {
    FakeNotifySocket sock;
    MountNsProcess p(daemon_options(sock));
    const std::string state = "/var/opt/veltrane/agent-server/";
    p.stage_file(state + "previous/version.json", R"({"version":"1.0.1"})");
    p.stage_file(state + "watchdog/install-pending", "{broken");
    ASSERT_TRUE(p.start());
    ASSERT_TRUE(sock.wait_for("READY=1", 60s)) << p.stdout_text() << p.stderr_text();
    for (const auto& r : records(p.stdout_text())) {
        EXPECT_EQ(r.event.rfind("watchdog.", 0), std::string::npos) << r.json.dump();
        const std::string text = r.json.dump();
        EXPECT_EQ(text.find("install-pending"), std::string::npos) << text;
        EXPECT_EQ(text.find("marker"), std::string::npos) << text;
    }
    std::ifstream marker(p.root_path(state + "watchdog/install-pending"));
    std::string kept((std::istreambuf_iterator<char>(marker)), std::istreambuf_iterator<char>());
    EXPECT_EQ(kept, "{broken");
    ASSERT_TRUE(p.wait_for_signal_caught(SIGTERM, 30s));
    p.signal(SIGTERM);
    EXPECT_EQ(p.wait_for_exit(40s), 0) << p.stderr_text();
}

// A version recorded as the previous one that differs from the running one arms the watchdog
// with a marker of the daemon's own: written to its temporary name and renamed into place,
// with no flush of the file or its directory to stable storage.
TEST_F(DaemonE2E, ASelfArmedMarkerIsRenamedIntoPlaceWithoutAFlush) {
    if (::access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "strace is not installed";
    FakeNotifySocket sock;
    auto opts = daemon_options(sock);
    const fs::path trace = tmp_ / "trace.txt";
    opts.args = {"-f",
                 "-qq",
                 "-s",
                 "256",
                 "-e",
                 "trace=openat,fsync,fdatasync,syncfs,sync_file_range,rename,renameat,renameat2",
                 "-o",
                 trace.string(),
                 opts.program,
                 "daemon"};
    opts.program = "/usr/bin/strace";
    MountNsProcess p(opts);
    const std::string watchdog = "/var/opt/veltrane/agent-server/watchdog/";
    p.stage_file("/var/opt/veltrane/agent-server/previous/version.json", R"({"version":"1.0.1"})");
    ASSERT_TRUE(p.start());
    ASSERT_TRUE(sock.wait_for("READY=1", 120s)) << p.stdout_text() << p.stderr_text();
    const auto all = events(p.stdout_text());
    EXPECT_TRUE(in_order(all, {"watchdog.self_arm", "watchdog.activate", "watchdog.arm"}))
        << joined(all);
    std::ifstream marker(p.root_path(watchdog + "install-pending"));
    const auto written = nlohmann::json::parse(marker, nullptr, false);
    ASSERT_TRUE(written.is_object());
    EXPECT_EQ(written.value("previous_version", ""), "1.0.1");

    // The writing thread's calls from the temporary file's open to two calls past the rename.
    std::vector<std::string> lines;
    {
        std::ifstream in(trace);
        for (std::string line; std::getline(in, line);) lines.push_back(line);
    }
    const auto pid_of = [](const std::string& line) { return line.substr(0, line.find(' ')); };
    std::vector<std::string> write_calls;
    std::string pid;
    int after_rename = -1;
    for (const auto& line : lines) {
        if (pid.empty()) {
            if (line.find("openat(") != std::string::npos &&
                line.find(watchdog + "install-pending.tmp\"") != std::string::npos) {
                pid = pid_of(line);
                write_calls.push_back(line);
            }
            continue;
        }
        if (pid_of(line) != pid) continue;
        write_calls.push_back(line);
        if (after_rename >= 0 && ++after_rename == 2) break;
        if (line.find("rename") != std::string::npos &&
            line.find(watchdog + "install-pending\"") != std::string::npos)
            after_rename = 0;
    }
    ASSERT_GE(after_rename, 0) << "no write of the marker traced\n" << joined(write_calls);
    for (const auto& call : write_calls) {
        EXPECT_EQ(call.find("sync"), std::string::npos) << joined(write_calls);
    }
}

// A frozen agent (two successful rollbacks within the last day) on probation with a version
// other than the marker's still rolls back: the rollback script runs, its standard input
// and output are the daemon's, and the daemon exits 42.
TEST(DaemonRollback, AFrozenAgentStillRollsBackABadVersion) {
    RMM_SKIP_WITHOUT_NAMESPACES();
    if (auto why = rmm_testing::enter_private_netns()) GTEST_FAIL() << *why;
    rmm_testing::AgentWorldOptions options;
    options.program = VAS_BINARY;
    // The daemon's standard input: a file with one line.
    options.setup = {"printf 'daemon-input-line\\n' > /var/opt/veltrane/daemon-stdin",
                     "exec 0</var/opt/veltrane/daemon-stdin"};
    rmm_testing::AgentWorld world(options);
    const std::string now = rmm_base::time::format_rfc3339(rmm_base::time::now(), 0);
    const std::string entry = R"({"rolled_back_at":")" + now +
                              R"(","reason":"heartbeat_errors","result":"success",)"
                              R"("previous_version":"1.0.73","new_version":"1.0.74"})";
    const std::string dir = "/var/opt/veltrane/agent-server/watchdog/";
    world.stage_file(dir + "rollback-history.json.log", entry + "\n" + entry + "\n");
    world.stage_file(dir + "install-pending",
                     R"({"installed_at":"2026-01-01T00:00:00+00:00","new_version":"9.9.9",)"
                     R"("previous_version":"1.0.74"})");
    world.stage_file("/opt/veltrane/agent-server/bin/rollback.sh",
                     "read -r line\n"
                     "echo \"rollback-script-output reason=$VELTRANE_ROLLBACK_REASON "
                     "prev=$VELTRANE_ROLLBACK_PREV_VERSION input=$line\"\n",
                     0755);
    auto& agent = world.agent();
    ASSERT_TRUE(world.start());
    auto logs = [&] {
        return "--- stdout\n" + agent.stdout_text() + "--- stderr\n" + agent.stderr_text();
    };
    const auto status = agent.wait_for_exit(240s);
    ASSERT_TRUE(status) << logs();
    EXPECT_EQ(*status, 42) << logs();
    const auto all = events(agent.stdout_text());
    EXPECT_TRUE(in_order(
        all, {"agent.frozen", "watchdog.arm", "watchdog.version_mismatch", "watchdog.rollback"}))
        << joined(all);
    EXPECT_NE(agent.stdout_text().find("rollback-script-output reason=version_mismatch prev=1.0.74 "
                                       "input=daemon-input-line"),
              std::string::npos)
        << logs();
}

#ifdef VAS_SLOW_STOP_DAEMON
// Every service of the list slow to stop (each stop holds on for minutes after the real one
// and leaves minutes of work on the blocking pool): the daemon cancels its tokens and stops
// the services in their turns while backups stop beside them from the start; the link, the
// firewall's revert notices with it, is not stopped at all. It exits 0 without waiting for
// what still runs, inside the unit's 30 s stop time-out. Read here: the order of the stops,
// the grace each stop was given, each step of the sequence beginning no sooner than the grace
// of the one before it has run out, and the whole stop under 20 s. That each wait ends exactly
// at its grace, never later, is shown by the runner's own test on a clock it steps.
TEST_F(DaemonE2E, EveryServiceSlowToStopStillEndsInOrderWithinTwentySeconds) {
    FakeNotifySocket sock;
    auto opts = daemon_options(sock);
    opts.program = VAS_SLOW_STOP_DAEMON;
    MountNsProcess p(opts);
    ASSERT_TRUE(p.start());
    ASSERT_TRUE(sock.wait_for("READY=1", 60s)) << p.stdout_text() << p.stderr_text();
    ASSERT_TRUE(p.wait_for_signal_caught(SIGTERM, 30s));
    const auto signalled = std::chrono::steady_clock::now();
    ASSERT_TRUE(p.signal(SIGTERM));
    const auto status = p.wait_for_exit(60s);
    const auto took = std::chrono::steady_clock::now() - signalled;
    ASSERT_TRUE(status) << p.stdout_text();
    EXPECT_EQ(*status, 0) << p.stderr_text();
    EXPECT_LT(took, 20s);
    EXPECT_TRUE(sock.wait_for("STOPPING=1", 5s));

    // The stop's records, with the stand-ins' stops named by their service.
    const auto signal_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(signalled.time_since_epoch()).count();
    std::vector<std::string> seen;
    std::map<std::string, long long> began;  // ms after the signal
    std::map<std::string, long long> grace;  // the grace each stop was given
    bool stopping = false;
    for (const auto& r : records(p.stdout_text())) {
        if (r.event == "daemon.signal") stopping = true;
        if (!stopping) continue;
        if (r.event == "stand_in.stop_begin") {
            const auto& f = r.json["fields"];
            const std::string name = f["service"].get<std::string>();
            seen.push_back("stop " + name);
            began[name] = f["at_ms"].get<long long>() - signal_ms;
            grace[name] = f["grace_ms"].get<long long>();
        } else if (r.event.rfind("daemon.", 0) == 0) {
            seen.push_back(r.event);
        }
    }
    // The sequence in its order; backups stop at once beside it (their record may come
    // anywhere among the sequence's first); the rest of the list, the link with its watchers
    // and the firewall's revert notices included, is not stopped at all.
    const std::vector<std::string> beside = {"stop backup"};
    std::vector<std::string> sequence;
    std::vector<std::string> alongside;
    for (const auto& e : seen) {
        if (std::find(beside.begin(), beside.end(), e) != beside.end()) {
            alongside.push_back(e);
            // Before the sequence's second stop.
            EXPECT_EQ(std::find(sequence.begin(), sequence.end(), "stop patch-scan"),
                      sequence.end())
                << e;
        } else {
            sequence.push_back(e);
        }
    }
    const std::vector<std::string> expected = {
        "daemon.signal",   "daemon.shutdown_begin",     "stop telemetry-loop",
        "stop patch-scan", "stop queue-flusher",        "stop command-websocket",
        "stop alerts",     "stop post-update-watchdog", "daemon.exit",
    };
    EXPECT_EQ(sequence, expected) << joined(seen);
    std::sort(alongside.begin(), alongside.end());
    EXPECT_EQ(alongside, beside) << joined(seen);

    // Each wait of the sequence ran out its bound before the next step began: telemetry 2 s,
    // patch scan 2 s, flusher and retention 5 + 3 s, websocket 5 s; the whole sequence 17 s.
    // The bound is the grace the stop was given, which is all the runner waits for it; how
    // much later a step begins is up to how busy the machine is, so it is not checked.
    // The first stops begin at once on the signal, work of milliseconds; their 10 s bound
    // only catches one held back by a wait: backups' stop begun after the sequence, or the
    // sequence begun after backups' 12 s grace.
    ASSERT_EQ(began.size(), 7u) << joined(seen);
    EXPECT_LT(began["backup"], 10000);
    EXPECT_LT(began["telemetry-loop"], 10000);
    const std::map<std::string, long long> bounds = {{"telemetry-loop", 2000},
                                                     {"patch-scan", 2000},
                                                     {"queue-flusher", 8000},
                                                     {"command-websocket", 5000}};
    for (const auto& [name, bound] : bounds) EXPECT_EQ(grace[name], bound) << name;
    const auto gap = [&](const char* from, const char* to) { return began[to] - began[from]; };
    EXPECT_GE(gap("telemetry-loop", "patch-scan"), 2000);
    EXPECT_GE(gap("patch-scan", "queue-flusher"), 2000);
    EXPECT_GE(gap("queue-flusher", "command-websocket"), 8000);
    EXPECT_GE(gap("command-websocket", "alerts"), 5000);
    EXPECT_EQ(p.stderr_text(), "");
}

// A stop signal's handler that cannot be installed ends the daemon at once with an error
// naming it: exit status 1, after READY=1, with no stop sequence (no service is stopped, no
// STOPPING=1, no exit record).
TEST_F(DaemonE2E, AHandlerThatCannotBeInstalledEndsTheDaemonAtOnce) {
    for (const std::string signal : {"SIGTERM", "SIGINT"}) {
        SCOPED_TRACE(signal);
        FakeNotifySocket sock;
        auto opts = daemon_options(sock);
        opts.program = VAS_SLOW_STOP_DAEMON;
        opts.env.push_back("VAS_STAND_IN_BROKEN_SIGNAL=" + signal);
        MountNsProcess p(opts);
        ASSERT_TRUE(p.start());
        const auto status = p.wait_for_exit(120s);
        ASSERT_TRUE(status) << p.stdout_text() << p.stderr_text();
        EXPECT_EQ(*status, 1) << p.stderr_text();
        EXPECT_TRUE(p.stderr_text().starts_with("Error: install " + signal + " handler\n"))
            << p.stderr_text();
        EXPECT_TRUE(sock.wait_for("READY=1", 5s)) << p.stdout_text();
        EXPECT_EQ(sock.count("STOPPING=1"), 0u);
        const auto all = events(p.stdout_text());
        EXPECT_TRUE(in_order(all, {"daemon.start", "daemon.watchdog.ungated"})) << joined(all);
        for (const char* never :
             {"stand_in.stop_begin", "daemon.signal", "daemon.shutdown_begin", "daemon.exit"}) {
            EXPECT_EQ(std::find(all.begin(), all.end(), never), all.end()) << never;
        }
    }
}

// With the link up and every service slow to stop: the link is not part of the stop, so a
// command that arrives while the daemon is stopping is still answered, and a file changed
// late in the stop is still reported by the file-integrity watcher (which the stop leaves
// alone); the daemon still exits 0 within 20 s.
TEST(DaemonStopWithLink, CommandsAndFileChangesAreStillHandledWhileStopping) {
    RMM_SKIP_WITHOUT_NAMESPACES();
    if (auto why = rmm_testing::enter_private_netns()) GTEST_FAIL() << *why;
    rmm_testing::AgentWorldOptions options;
    options.program = VAS_SLOW_STOP_DAEMON;
    options.setup = {"mount -t tmpfs -o mode=0755 tmpfs /srv"};
    rmm_testing::AgentWorld world(options);
    world.stage_file("/etc/opt/veltrane/agent-server/fim-paths.yaml",
                     "enabled: true\npaths:\n  - /srv/data\n");
    world.stage_file("/srv/data/config.txt", "port 22\n");
    auto& peer = world.peer();
    auto& agent = world.agent();
    const std::size_t replies = peer.subscribe(rmm_testing::AgentWorld::subject("reply.>"));
    const std::size_t fim = peer.subscribe(rmm_testing::AgentWorld::subject("event.fim_event"));
    ASSERT_TRUE(world.start());
    auto logs = [&] {
        return "--- stdout\n" + agent.stdout_text() + "--- stderr\n" + agent.stderr_text();
    };
    ASSERT_TRUE(world.notify().wait_for("READY=1", 120s)) << logs();
    ASSERT_TRUE(agent.wait_for_stdout("fim.started", 60s)) << logs();
    const fs::path baseline = world.agent_path("/var/opt/veltrane/agent-server/fim-baseline.json");
    for (int i = 0; i < 100 && !fs::exists(baseline); ++i) std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(fs::exists(baseline)) << logs();
    const rmm_testing::CommandTable table(peer, replies, world.signing_key());
    table.wait_answering();

    ASSERT_TRUE(agent.wait_for_signal_caught(SIGTERM, 30s));
    const auto signalled = std::chrono::steady_clock::now();
    ASSERT_TRUE(agent.signal(SIGTERM));
    ASSERT_TRUE(agent.wait_for_stdout("daemon.shutdown_begin", 5s)) << logs();
    {
        const fs::path staging = world.agent_path("/srv/staging");
        { std::ofstream(staging, std::ios::binary | std::ios::trunc) << "port 2222\n"; }
        fs::rename(staging, world.agent_path("/srv/data/config.txt"));
    }
    // Late in the stop: the command websocket is being waited for (about 12 s in).
    ASSERT_TRUE(agent.wait_for_stdout(R"("service":"command-websocket")", 20s)) << logs();
    table.expect_marker_answered("while-stopping");
    EXPECT_TRUE(peer.next(fim, 3s).has_value()) << logs();
    EXPECT_EQ(agent.stdout_text().find("fim.cancelled"), std::string::npos) << logs();
    const auto status = agent.wait_for_exit(60s);
    const auto took = std::chrono::steady_clock::now() - signalled;
    ASSERT_TRUE(status) << logs();
    EXPECT_EQ(*status, 0) << logs();
    EXPECT_LT(took, 20s);
    EXPECT_TRUE(world.notify().wait_for("STOPPING=1", 5s));
    const auto all = events(agent.stdout_text());
    EXPECT_TRUE(in_order(all, {"daemon.signal", "daemon.shutdown_begin", "daemon.exit"}))
        << joined(all);
}
#endif

#endif  // VAS_HAVE_TEST_KIT

}  // namespace
