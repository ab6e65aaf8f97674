// Alert feeding: the test-sample grammar, the sink and drain on a real runtime, the test
// sample ending as an alert row in the engine's sink, and the service lifecycle.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <nlohmann/json.hpp>
#include <rmm_base/log.hpp>
#include <rmm_base/rt.hpp>

#include "recording_sink.hpp"
#include "rmm_alerts/feeding.hpp"
#include "rmm_alerts/rule_parser.hpp"

namespace rt = rmm_base::rt;
using namespace rmm_alerts::feeding;
using rmm_alerts::test_support::RecordingSink;
using namespace std::chrono_literals;

namespace {

TEST(AlertTestSample, Grammar) {
    struct Case {
        std::string text;
        std::optional<std::pair<std::string, double>> expected;
    };
    const double inf = std::numeric_limits<double>::infinity();
    const std::vector<Case> cases = {
        {"m=97.5", std::pair{"m", 97.5}},
        {"=5", std::pair{"", 5.0}},
        {"m=1e2", std::pair{"m", 100.0}},
        {"m=-inf", std::pair{"m", -inf}},
        {"m=Infinity", std::pair{"m", inf}},
        {"m=+5", std::pair{"m", 5.0}},
        {" m =.5", std::pair{" m ", 0.5}},
        {"m=", std::nullopt},
        {"m", std::nullopt},
        {"m= 5", std::nullopt},
        {"m=5 ", std::nullopt},
        {"a=b=1", std::nullopt},
        {"m=1=2", std::nullopt},
        {"", std::nullopt},
        {"m=0x10", std::nullopt},
        // Out of a double's range: what a float parse gives, an infinity or a zero.
        {"m=1e400", std::pair{"m", inf}},
        {"m=-1e400", std::pair{"m", -inf}},
        {"m=1e-400", std::pair{"m", 0.0}},
        {"m=4.9e-324", std::pair{"m", 4.9e-324}},
        {"m=5.", std::pair{"m", 5.0}},
        {"m=INF", std::pair{"m", inf}},
        {"m=.", std::nullopt},
        {"m=e5", std::nullopt},
        {"m=1e", std::nullopt},
        {"m=1e+", std::nullopt},
        {"m=++1", std::nullopt},
        {"m=infinit", std::nullopt},
        {"m=nan(1)", std::nullopt},
        {"m=1,5", std::nullopt},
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
        sink_ = std::make_shared<RecordingSink>();
        engine_ = rmm_alerts::engine::make_shared_engine(sink_);
        auto policy = rmm_alerts::parse_alerts_policy(nlohmann::json::parse(
            R"({"rules":[{"id":"cpu-high","metric":"m","op":">","threshold":90,"window_s":60,"severity":"critical"}]})"));
        ASSERT_TRUE(policy.has_value());
        engine_->engine.reload_rules(policy->rules, policy->default_cooldown_s);
        auto r = rt::Runtime::create(rt::RuntimeOptions{2, 2});
        ASSERT_TRUE(r.has_value());
        runtime_ = std::move(*r);
    }
    void TearDown() override {
        runtime_.reset();
        engine_.reset();
    }
    bool wait_for(const rmm_base::log::ScopedCapture& cap, std::string_view event) {
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (!cap.has_event(event)) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(5ms);
        }
        return true;
    }
    // The rows the engine stored: "kind|payload" per line.
    std::string rows() { return sink_->text(); }

    std::shared_ptr<RecordingSink> sink_;
    rmm_alerts::SharedEngine engine_;
    std::unique_ptr<rt::Runtime> runtime_;
};

TEST_F(AlertFeedingTest, ConfiguredSampleBecomesAnAlertRow) {
    rmm_base::log::ScopedCapture cap(true);
    auto feeding = start_alert_feeding(runtime_->executor(), engine_);
    ASSERT_TRUE(
        start_alerts_test_sample(runtime_->executor(), feeding.sink, std::string("m=97.5")));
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
    EXPECT_EQ(stored.rfind(
                  "alerts|{\"rule_id\":\"cpu-high\",\"transition\":\"fire\",\"timestamp\":\"", 0),
              0u)
        << stored;
    EXPECT_NE(stored.find("\"value\":97.5,\"severity\":\"critical\"}"), std::string::npos)
        << stored;
    feeding.drain.abort();
}

TEST_F(AlertFeedingTest, SampleOfAnUnwatchedMetricIsSentWithoutTransition) {
    rmm_base::log::ScopedCapture cap(true);
    auto feeding = start_alert_feeding(runtime_->executor(), engine_);
    ASSERT_TRUE(start_alerts_test_sample(runtime_->executor(), feeding.sink,
                                         std::string("other=1000"), 1ms));
    ASSERT_TRUE(wait_for(cap, "daemon.alerts_test_sample_sent"));
    EXPECT_FALSE(cap.has_event("alerts.engine.events"));
    EXPECT_EQ(rows(), "");
    feeding.drain.abort();
}

TEST_F(AlertFeedingTest, MalformedOrMissingSettingStartsNothing) {
    rmm_base::log::ScopedCapture cap(true);
    auto feeding = start_alert_feeding(runtime_->executor(), engine_);
    EXPECT_FALSE(start_alerts_test_sample(runtime_->executor(), feeding.sink, std::nullopt));
    for (const char* bad : {"m", "m=", "a=b=1", "m=\xff"}) {
        EXPECT_FALSE(start_alerts_test_sample(runtime_->executor(), feeding.sink, std::string(bad)))
            << bad;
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

    ASSERT_TRUE(
        start_alerts_test_sample(runtime_->executor(), feeding.sink, std::string("m=99"), 1ms));
    ASSERT_TRUE(wait_for(cap, "daemon.alerts_test_sample_send_err"));
    auto err = cap.with_event("daemon.alerts_test_sample_send_err");
    EXPECT_EQ(err[0].level, rmm_base::log::Level::Warn);
    EXPECT_EQ(err[0].field("error"), "sending on a closed channel");
    EXPECT_NE(rows().find("\"transition\":\"fire\""), std::string::npos);
}

TEST_F(AlertFeedingTest, AnEvaluationThatThrowsIsAnErrorRecordAndTheSampleStillGoesOn) {
    // A store that throws (the agent's queue adapter running out of memory, say) ends the
    // evaluation on the blocking pool: the failure is told, the lock is released, and the
    // sample is forwarded all the same.
    struct ThrowingSink final : rmm_alerts::AlertSink {
        tl::expected<void, std::string> enqueue(std::string_view, std::string_view) override {
            throw std::runtime_error("store gone");
        }
    };
    auto engine = rmm_alerts::engine::make_shared_engine(std::make_shared<ThrowingSink>());
    auto policy = rmm_alerts::parse_alerts_policy(nlohmann::json::parse(
        R"({"rules":[{"id":"cpu-high","metric":"m","op":">","threshold":90,"window_s":60,"severity":"critical"}]})"));
    ASSERT_TRUE(policy.has_value());
    engine->engine.reload_rules(policy->rules, policy->default_cooldown_s);

    rmm_base::log::ScopedCapture cap(true);
    auto feeding = start_alert_feeding(runtime_->executor(), engine);
    auto sent = runtime_->block_on([](Sink sink) -> boost::asio::awaitable<bool> {
        auto send = sink.send(MetricSample{"m", std::chrono::steady_clock::now(), 99.0});
        auto r = co_await std::move(send);
        co_return r.has_value();
    }(feeding.sink));
    EXPECT_TRUE(sent);
    ASSERT_TRUE(wait_for(cap, "metric.forwarded"));
    const auto failed = cap.with_event("alerts.engine.evaluate_failed");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].level, rmm_base::log::Level::Error);
    EXPECT_EQ(failed[0].field("error"), "blocking task failed: store gone");
    EXPECT_FALSE(cap.has_event("alerts.engine.events"));
    // The engine's lock was given back and the rule's state kept: the next sample is
    // evaluated and finds the rule firing already.
    std::unique_lock lock(engine->mu, std::try_to_lock);
    ASSERT_TRUE(lock.owns_lock());
    EXPECT_EQ(engine->engine.state("cpu-high")->phase,
              rmm_alerts::engine::RuleState::Phase::Firing);
    lock.unlock();
    feeding.drain.abort();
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
    const bool ended =
        runtime_->block_on([](rt::TaskHandle<void>& h) -> boost::asio::awaitable<bool> {
            auto join = h.join_for(20s);
            co_return co_await std::move(join);
        }(feeding.drain));
    EXPECT_TRUE(ended);
    EXPECT_EQ(cap.with_event("metric.forwarded").size(), 3u);
}

TEST_F(AlertFeedingTest, ServiceStartsFeedingWithTheTestSampleAndStopEndsTheDrain) {
    rmm_base::log::ScopedCapture cap(true);
    AlertFeedingService service(runtime_->executor(), engine_,
                                {.test_sample = std::string("m=97.5"), .test_sample_delay = 1ms});
    EXPECT_EQ(service.name(), "alert_feeding");
    EXPECT_EQ(service.sink(), nullptr);
    const bool started =
        runtime_->block_on([](AlertFeedingService& s) -> boost::asio::awaitable<bool> {
            auto start = s.start();
            auto r = co_await std::move(start);
            co_return r.has_value();
        }(service));
    ASSERT_TRUE(started);
    ASSERT_NE(service.sink(), nullptr);
    ASSERT_TRUE(wait_for(cap, "daemon.alerts_test_sample_sent"));
    EXPECT_EQ(rows().rfind("alerts|{\"rule_id\":\"cpu-high\",\"transition\":\"fire\",", 0), 0u)
        << rows();

    // Stopped: the drain has ended and closed the channel, so a send evaluates but fails.
    const Sink sink = *service.sink();
    const bool closed =
        runtime_->block_on([](AlertFeedingService& s, Sink k) -> boost::asio::awaitable<bool> {
            auto stop = s.stop(20s);
            co_await std::move(stop);
            auto send = k.send(MetricSample{"m", std::chrono::steady_clock::now(), 1.0});
            auto r = co_await std::move(send);
            co_return !r.has_value() && r.error().to_string() == "sending on a closed channel";
        }(service, sink));
    EXPECT_TRUE(closed);
}

}  // namespace
