// The alert engine's sink over the real queue file: alert rows land as waiting queue rows
// (read back by the sqlite3 program), a refused insert gives the queue's error text, and
// the real daemon turns a configured test sample into a row of its queue.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <thread>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <rmm_alerts/engine.hpp>
#include <rmm_alerts/feeding.hpp>
#include <rmm_alerts/rule_parser.hpp>
#include <rmm_base/log.hpp>
#include <rmm_base/rt.hpp>
#include <rmm_base/time.hpp>
#include <rmm_telemetry_cache/queue.hpp>
#include <rmm_telemetry_cache/sqlite.hpp>
#include <rmm_testing/mount_ns.hpp>
#include <rmm_testing/temp_dir.hpp>

#include "veltrane_agent_server/daemon/alert_queue_sink.hpp"

namespace fs = std::filesystem;
namespace rt = rmm_base::rt;
using veltrane_agent_server::cli::daemon::QueueAlertSink;
using namespace std::chrono_literals;

namespace {

class AlertQueueSinkTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/alert-queue-sink-test-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        auto q = rmm_telemetry_cache::Queue::open(dir_ / "telemetry.db");
        ASSERT_TRUE(q.has_value());
        queue_.emplace(*q);
        engine_ = rmm_alerts::engine::make_shared_engine(std::make_shared<QueueAlertSink>(*queue_));
    }
    void TearDown() override {
        engine_.reset();
        queue_.reset();
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    void load(const char* policy) {
        auto parsed = rmm_alerts::parse_alerts_policy(nlohmann::json::parse(policy));
        ASSERT_TRUE(parsed.has_value());
        engine_->engine.reload_rules(parsed->rules, parsed->default_cooldown_s);
    }
    // Rows of the file as the sqlite3 program reads them: "kind|payload" per line.
    std::string rows() {
        std::string cmd = "sqlite3 '" + (dir_ / "telemetry.db").string() +
                          "' 'SELECT kind, CAST(payload AS TEXT) FROM telemetry_queue ORDER BY id'";
        FILE* p = ::popen(cmd.c_str(), "r");
        std::string out;
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        ::pclose(p);
        return out;
    }

    fs::path dir_;
    std::optional<rmm_telemetry_cache::Queue> queue_;
    rmm_alerts::SharedEngine engine_;
};

TEST_F(AlertQueueSinkTest, ConfiguredSampleBecomesAQueuedAlertRow) {
    load(
        R"({"rules":[{"id":"cpu-high","metric":"m","op":">","threshold":90,"window_s":60,"severity":"critical"}]})");
    auto runtime = rt::Runtime::create(rt::RuntimeOptions{2, 2});
    ASSERT_TRUE(runtime.has_value());
    rmm_base::log::ScopedCapture cap(true);
    rmm_alerts::feeding::AlertFeedingService feeding((*runtime)->executor(), engine_,
                                                     {.test_sample = std::string("m=97.5")});
    (*runtime)->block_on(
        [](rmm_alerts::feeding::AlertFeedingService& f) -> boost::asio::awaitable<void> {
            auto start = f.start();
            (void)co_await std::move(start);
        }(feeding));
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!cap.has_event("daemon.alerts_test_sample_sent") &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(cap.has_event("daemon.alerts_test_sample_sent"));

    const auto stored = rows();
    EXPECT_EQ(stored.rfind(
                  "alerts|{\"rule_id\":\"cpu-high\",\"transition\":\"fire\",\"timestamp\":\"", 0),
              0u)
        << stored;
    EXPECT_NE(stored.find("\"value\":97.5,\"severity\":\"critical\"}"), std::string::npos)
        << stored;
    (*runtime)->block_on(
        [](rmm_alerts::feeding::AlertFeedingService& f) -> boost::asio::awaitable<void> {
            auto stop = f.stop(20s);
            co_await std::move(stop);
        }(feeding));
}

TEST_F(AlertQueueSinkTest, ARefusedInsertGivesTheQueuesErrorAndTheNextEventIsStored) {
    load(
        R"({"rules":[{"id":"blocked","metric":"cpu","op":">","threshold":90,"window_s":60,"severity":"critical"},
                      {"id":"cpu-high","metric":"cpu","op":">","threshold":90,"window_s":60,"severity":"critical"}]})");
    rmm_alerts::Engine& e = engine_->engine;
    e.set_wall_clock([] { return rmm_base::time::from_unix_nanos(1767323045000000000); });
    {
        auto conn =
            rmm_telemetry_cache::sqlite::Connection::open((dir_ / "telemetry.db").string(), 0x2);
        ASSERT_TRUE(conn.has_value());
        ASSERT_TRUE(conn->exec("CREATE TRIGGER refuse BEFORE INSERT ON telemetry_queue "
                               "WHEN CAST(NEW.payload AS TEXT) LIKE '%\"blocked\"%' "
                               "BEGIN SELECT RAISE(ABORT, 'refused'); END")
                        .has_value());
    }
    rmm_base::log::ScopedCapture cap;
    auto events = e.evaluate("cpu", std::chrono::steady_clock::time_point{} + 1000h, 95);
    ASSERT_EQ(events.size(), 2u);
    e.emit_events_to_cache(events);
    auto failed = cap.with_event("alerts.cache.enqueue_failed");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].field("rule_id"), "blocked");
    EXPECT_EQ(failed[0].field("error"), "cache error: sqlite: refused");
    auto drained = queue_->drain_batch(10).value();
    ASSERT_EQ(drained.size(), 1u);
    EXPECT_EQ(drained[0].kind, "alerts");
    EXPECT_EQ(
        std::string(drained[0].payload.begin(), drained[0].payload.end()),
        R"({"rule_id":"cpu-high","transition":"fire","timestamp":"2026-01-02T03:04:05Z","value":95.0,"severity":"critical"})");
}

// The real daemon with development defaults (queue file in its TMPDIR): the sample given
// in the environment ends as one waiting "alerts" row.
TEST(AlertFeedingDaemon, EnvironmentSampleEndsAsARowInTheDaemonsQueue) {
    // The daemon probes the firewall front ends and the package managers, which write under
    // /run and root's home: it runs only where the tests' launcher made those private.
    RMM_SKIP_WITHOUT_NAMESPACES();
    const rmm_testing::TempDir tmp("alert-feeding-daemon");
    const fs::path& dir = tmp.path();
    const std::string tmpdir = "TMPDIR=" + dir.string();
    const std::string config = (dir / "absent.yaml").string();
    const std::string log = (dir / "daemon.log").string();
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ::dup2(fd, 1);
        ::dup2(fd, 2);
        const char* argv[] = {VAS_BINARY, "--config", config.c_str(), "daemon", nullptr};
        const char* const alerts_policy =
            "VELTRANE_ALERTS_POLICY={\"rules\":[{\"id\":\"cpu-high\",\"metric\":\"m\",\"op\":\">\","
            "\"threshold\":90,\"window_s\":60,\"severity\":\"critical\"}]}";
        const char* envp[] = {
            "PATH=/usr/sbin:/usr/bin:/sbin:/bin", tmpdir.c_str(), "VELTRANE_LOG=info", "NO_COLOR=1",
            "VELTRANE_ALERTS_TEST_SAMPLE=m=97.5",
            // Endpoints on a closed loopback port: the test never dials out.
            "VELTRANE_NATS_URL=wss://127.0.0.1:9/nats",
            "VELTRANE_RELAY_URL=wss://127.0.0.1:9/api/v2/relay/agent",
            "VELTRANE_RELAY_URL_HTTP=https://127.0.0.1:9/api/v2",
            "VELTRANE_API_URL=https://127.0.0.1:9/api/v2", alerts_policy, nullptr};
        ::execve(VAS_BINARY, const_cast<char* const*>(argv), const_cast<char* const*>(envp));
        _exit(127);
    }
    const auto db = dir / "veltrane-agent-server-dev.db";
    const std::string query = "sqlite3 '" + db.string() +
                              "' 'SELECT kind, CAST(payload AS TEXT), flushed_at IS NULL FROM "
                              "telemetry_queue' 2>/dev/null";
    std::string stored;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (stored.empty() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(50ms);
        if (!fs::exists(db)) continue;
        FILE* p = ::popen(query.c_str(), "r");
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) stored.append(buf, n);
        ::pclose(p);
    }
    ::kill(pid, SIGTERM);
    int status = 0;
    for (int i = 0; i < 200 && ::waitpid(pid, &status, WNOHANG) == 0; ++i)
        std::this_thread::sleep_for(50ms);
    if (::waitpid(pid, &status, WNOHANG) == 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
    }
    EXPECT_EQ(stored.rfind("alerts|{\"rule_id\":\"cpu-high\",\"transition\":\"fire\",", 0), 0u)
        << stored;
    EXPECT_NE(stored.find("\"value\":97.5,\"severity\":\"critical\"}|1"), std::string::npos)
        << stored;
}

}  // namespace
