// Alert feeding: the test-sample grammar, the sink and drain on a real runtime, and the
// test sample ending as a queued alert row in a real queue file.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <rmm_alerts/rule_parser.hpp>
#include <rmm_base/log.hpp>
#include <rmm_base/rt.hpp>
#include <rmm_telemetry_cache/queue.hpp>

#include "veltrane_agent_server/alert_feeding.hpp"

namespace fs = std::filesystem;
namespace rt = rmm_base::rt;
using namespace veltrane_agent_server::alert_feeding;
using namespace std::chrono_literals;

namespace {

TEST(AlertTestSample, Grammar) {
    struct Case {
        std::string text;
        std::optional<std::pair<std::string, double>> expected;
    };
    const double inf = std::numeric_limits<double>::infinity();
    const std::vector<Case> cases = {
        {"m=97.5", std::pair{"m", 97.5}},   {"=5", std::pair{"", 5.0}},       {"m=1e2", std::pair{"m", 100.0}},
        {"m=-inf", std::pair{"m", -inf}},   {"m=Infinity", std::pair{"m", inf}}, {"m=+5", std::pair{"m", 5.0}},
        {" m =.5", std::pair{" m ", 0.5}},  {"m=", std::nullopt},               {"m", std::nullopt},
        {"m= 5", std::nullopt},             {"m=5 ", std::nullopt},             {"a=b=1", std::nullopt},
        {"m=1=2", std::nullopt},            {"", std::nullopt},                 {"m=0x10", std::nullopt},
    };
    for (const auto& c : cases) {
        auto s = parse_test_sample(c.text);
        ASSERT_EQ(s.has_value(), c.expected.has_value()) << c.text;
        if (!s) continue;
        EXPECT_EQ(s->metric, c.expected->first) << c.text;
        EXPECT_EQ(s->value, c.expected->second) << c.text;
    }
    auto nan = parse_test_sample("m=nan");
    ASSERT_TRUE(nan.has_value());
    EXPECT_TRUE(std::isnan(nan->value));
}

class AlertFeedingTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/alert-feeding-test-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        auto q = rmm_telemetry_cache::Queue::open(dir_ / "telemetry.db");
        ASSERT_TRUE(q.has_value());
        queue_.emplace(*q);
        engine_ = rmm_alerts::engine::make_shared_engine(*queue_);
        auto policy = rmm_alerts::parse_alerts_policy(nlohmann::json::parse(
            R"({"rules":[{"id":"cpu-high","metric":"m","op":">","threshold":90,"window_s":60,"severity":"critical"}]})"));
        ASSERT_TRUE(policy.has_value());
        engine_->engine.reload_rules(policy->rules, policy->default_cooldown_s);
        auto r = rt::Runtime::create(rt::RuntimeOptions{2, 2});
        ASSERT_TRUE(r.has_value());
        runtime_ = std::move(*r);
    }
    void TearDown() override {
        ::unsetenv("VELTRANE_ALERTS_TEST_SAMPLE");
        runtime_.reset();
        engine_.reset();
        queue_.reset();
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    bool wait_for(const rmm_base::log::ScopedCapture& cap, std::string_view event) {
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (!cap.has_event(event)) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(5ms);
        }
        return true;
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
    std::unique_ptr<rt::Runtime> runtime_;
};

TEST_F(AlertFeedingTest, EnvironmentSampleBecomesAQueuedAlertRow) {
    rmm_base::log::ScopedCapture cap(true);
    auto feeding = start_alert_feeding(runtime_->executor(), engine_);
    ::setenv("VELTRANE_ALERTS_TEST_SAMPLE", "m=97.5", 1);
    ASSERT_TRUE(start_alerts_test_sample(runtime_->executor(), feeding.sink));
    ASSERT_TRUE(wait_for(cap, "daemon.alerts_test_sample_sent"));
    ASSERT_TRUE(wait_for(cap, "metric.forwarded"));
    auto forwarded = cap.with_event("metric.forwarded");
    EXPECT_EQ(forwarded[0].field("metric"), "m");
    EXPECT_EQ(forwarded[0].field("value"), "97.5");
    auto events = cap.with_event("alerts.engine.events");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].field("count"), "1");
    EXPECT_EQ(events[0].message, "state transitions emitted");

    const auto stored = rows();
    EXPECT_EQ(stored.rfind("alerts|{\"rule_id\":\"cpu-high\",\"transition\":\"fire\",\"timestamp\":\"", 0), 0u) << stored;
    EXPECT_NE(stored.find("\"value\":97.5,\"severity\":\"critical\"}"), std::string::npos) << stored;
    feeding.drain.abort();
}

TEST_F(AlertFeedingTest, SampleOfAnUnwatchedMetricIsSentWithoutTransition) {
    rmm_base::log::ScopedCapture cap(true);
    auto feeding = start_alert_feeding(runtime_->executor(), engine_);
    ::setenv("VELTRANE_ALERTS_TEST_SAMPLE", "other=1000", 1);
    ASSERT_TRUE(start_alerts_test_sample(runtime_->executor(), feeding.sink, 1ms));
    ASSERT_TRUE(wait_for(cap, "daemon.alerts_test_sample_sent"));
    EXPECT_FALSE(cap.has_event("alerts.engine.events"));
    EXPECT_EQ(rows(), "");
    feeding.drain.abort();
}

TEST_F(AlertFeedingTest, MalformedOrMissingVariableStartsNothing) {
    rmm_base::log::ScopedCapture cap(true);
    auto feeding = start_alert_feeding(runtime_->executor(), engine_);
    ::unsetenv("VELTRANE_ALERTS_TEST_SAMPLE");
    EXPECT_FALSE(start_alerts_test_sample(runtime_->executor(), feeding.sink));
    for (const char* bad : {"m", "m=", "a=b=1", "m=\xff"}) {
        ::setenv("VELTRANE_ALERTS_TEST_SAMPLE", bad, 1);
        EXPECT_FALSE(start_alerts_test_sample(runtime_->executor(), feeding.sink)) << bad;
    }
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(cap.records().empty());
    feeding.drain.abort();
}

TEST_F(AlertFeedingTest, AfterTheDrainIsAbortedASendStillStoresAndThenFails) {
    rmm_base::log::ScopedCapture cap(true);
    auto feeding = start_alert_feeding(runtime_->executor(), engine_);
    feeding.drain.abort();
    runtime_->block_on([](rt::TaskHandle<void>& h) -> boost::asio::awaitable<void> {
        auto join = h.join_for(20s);
        (void)co_await std::move(join);
    }(feeding.drain));
    ASSERT_TRUE(feeding.drain.is_finished());

    ::setenv("VELTRANE_ALERTS_TEST_SAMPLE", "m=99", 1);
    ASSERT_TRUE(start_alerts_test_sample(runtime_->executor(), feeding.sink, 1ms));
    ASSERT_TRUE(wait_for(cap, "daemon.alerts_test_sample_send_err"));
    auto err = cap.with_event("daemon.alerts_test_sample_send_err");
    EXPECT_EQ(err[0].level, rmm_base::log::Level::Warn);
    EXPECT_EQ(err[0].field("error"), "sending on a closed channel");
    EXPECT_NE(rows().find("\"transition\":\"fire\""), std::string::npos);
}

TEST_F(AlertFeedingTest, DrainEndsOnceEverySinkIsGoneAndTheChannelIsEmpty) {
    rmm_base::log::ScopedCapture cap(true);
    auto feeding = start_alert_feeding(runtime_->executor(), engine_, 4);
    // Fill the channel, then drop the only sink: the drain forwards what is queued and ends.
    runtime_->block_on([](Sink sink) -> boost::asio::awaitable<void> {
        for (int i = 0; i < 3; ++i) {
            auto send = sink.send(MetricSample{"x", std::chrono::steady_clock::now(), double(i)});
            auto r = co_await std::move(send);
            EXPECT_TRUE(r.has_value());
        }
    }(std::move(feeding.sink)));
    const bool ended = runtime_->block_on([](rt::TaskHandle<void>& h) -> boost::asio::awaitable<bool> {
        auto join = h.join_for(20s);
        co_return co_await std::move(join);
    }(feeding.drain));
    EXPECT_TRUE(ended);
    EXPECT_EQ(cap.with_event("metric.forwarded").size(), 3u);
}

// The real daemon with development defaults (queue file in its TMPDIR): the sample given
// in the environment ends as one waiting "alerts" row.
TEST(AlertFeedingDaemon, EnvironmentSampleEndsAsARowInTheDaemonsQueue) {
    char tmpl[] = "/tmp/alert-feeding-daemon-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const fs::path dir = tmpl;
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
        const char* envp[] = {
            "PATH=/usr/sbin:/usr/bin:/sbin:/bin",
            tmpdir.c_str(),
            "VELTRANE_LOG=info",
            "NO_COLOR=1",
            "VELTRANE_ALERTS_TEST_SAMPLE=m=97.5",
            // Endpoints on a closed loopback port: the test never dials out.
            "VELTRANE_NATS_URL=wss://127.0.0.1:9/nats",
            "VELTRANE_RELAY_URL=wss://127.0.0.1:9/api/v2/relay/agent",
            "VELTRANE_RELAY_URL_HTTP=https://127.0.0.1:9/api/v2",
            "VELTRANE_API_URL=https://127.0.0.1:9/api/v2",
            "VELTRANE_ALERTS_POLICY={\"rules\":[{\"id\":\"cpu-high\",\"metric\":\"m\",\"op\":\">\","
            "\"threshold\":90,\"window_s\":60,\"severity\":\"critical\"}]}",
            nullptr};
        ::execve(VAS_BINARY, const_cast<char* const*>(argv), const_cast<char* const*>(envp));
        _exit(127);
    }
    const auto db = dir / "veltrane-agent-server-dev.db";
    const std::string query = "sqlite3 '" + db.string() +
                              "' 'SELECT kind, CAST(payload AS TEXT), flushed_at IS NULL FROM telemetry_queue' 2>/dev/null";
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
    for (int i = 0; i < 200 && ::waitpid(pid, &status, WNOHANG) == 0; ++i) std::this_thread::sleep_for(50ms);
    if (::waitpid(pid, &status, WNOHANG) == 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
    }
    EXPECT_EQ(stored.rfind("alerts|{\"rule_id\":\"cpu-high\",\"transition\":\"fire\",", 0), 0u) << stored;
    EXPECT_NE(stored.find("\"value\":97.5,\"severity\":\"critical\"}|1"), std::string::npos) << stored;
    std::error_code ec;
    fs::remove_all(dir, ec);
}

}  // namespace
