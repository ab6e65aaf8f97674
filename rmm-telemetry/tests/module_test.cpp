// The report as a module: what the loop is given when its turn comes (the context's link and
// clock, the host's readings, the features' sections after the host's), and the posture's
// section and its failure.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include <rmm_base/log.hpp>
#include <rmm_base/rt.hpp>
#include <rmm_protocol/agent_event.hpp>
#include <rmm_protocol/codec.hpp>

#include "rmm_telemetry/module.hpp"

namespace {

namespace tel = rmm_telemetry;
namespace rt = rmm_base::rt;
using namespace std::chrono_literals;
// The grace the tests' stops give the loop: its end takes milliseconds.
constexpr auto kStopGrace = std::chrono::seconds(30);
using Outcome =
    tl::expected<rmm_agent_api::ReportCollector::Write, rmm_agent_api::CollectorFailure>;

struct Published final : rmm_agent_api::EventPublisher {
    std::mutex mu;
    std::vector<std::pair<std::string, rmm_agent_api::Bytes>> items;
    boost::asio::awaitable<tl::expected<void, rmm_agent_api::PublishError>> publish(
        std::string subject, rmm_agent_api::Bytes bytes) override {
        std::lock_guard lock(mu);
        items.emplace_back(std::move(subject), std::move(bytes));
        co_return tl::expected<void, rmm_agent_api::PublishError>{};
    }
    std::int64_t max_payload() const override { return 0; }
    std::size_t size() {
        std::lock_guard lock(mu);
        return items.size();
    }
};

// A full-tier row writing `value` under "owner".
rmm_agent_api::ReportCollector owner_row(std::string value) {
    return {"owner", rmm_agent_api::CollectorTier::Full, 1s, [value]() -> Outcome {
                return [value](tel::Json& report) { report["owner"] = value; };
            }};
}

class TelemetryModule : public ::testing::Test {
  protected:
    void SetUp() override {
        auto r = rt::Runtime::create(rt::RuntimeOptions{2, 2});
        ASSERT_TRUE(r.has_value());
        runtime_ = std::move(*r);
        ctx_.executor = runtime_->executor();
        ctx_.time = &clock_;
    }

    // A configuration whose host gives a snapshot and the host's "owner" section, and whose
    // features give theirs after it.
    tel::TelemetryModuleConfig config() {
        tel::TelemetryModuleConfig c;
        c.agent_version = "9.9.9";
        c.period = 50ms;
        c.host = [this] {
            ++host_asked_;
            tel::HostReportSources s;
            s.snapshot = [](rmm_common::types::telemetry::SnapshotFor)
                -> tl::expected<rmm_common::types::telemetry::TelemetrySnapshot, std::string> {
                return {};
            };
            s.rows.add(owner_row("host"));
            return s;
        };
        c.feature_rows = [this] {
            ++features_asked_;
            rmm_agent_api::ReportCollectors rows;
            rows.add(owner_row("feature"));
            return rows;
        };
        c.stop = stop_;
        return c;
    }

    // Makes and starts the module's service, waits for `until`, then stops it. The stop gives
    // the loop 30 s, not the service's 2 s grace, for the milliseconds its end takes: a loop that
    // ignores the stop still never writes its "cancelled" record.
    template <class Pred>
    void run(tel::TelemetryModuleConfig c, Pred until) {
        auto module = tel::make_module(ctx_, std::move(c));
        ASSERT_EQ(module.services.size(), 1u);
        auto& entry = module.services[0];
        EXPECT_EQ(entry.name, "telemetry-loop");
        EXPECT_EQ(entry.grace, 2s);
        EXPECT_EQ(entry.stop.when, rmm_agent_api::StopPlan::When::InTurn);
        EXPECT_EQ(host_asked_.load(), 0);  // nothing read before the loop's turn
        auto service = entry.make();
        ASSERT_TRUE(runtime_->block_on(service->start()));
        for (int i = 0; i < 1500 && !until(); ++i) std::this_thread::sleep_for(20ms);
        runtime_->block_on(service->stop(kStopGrace));
        EXPECT_TRUE(stop_.is_cancelled());
    }

    rmm_agent_api::ManualClock clock_;
    rmm_agent_api::AgentContext ctx_;
    rt::CancellationToken stop_;
    std::atomic<int> host_asked_{0};
    std::atomic<int> features_asked_{0};
    std::unique_ptr<rt::Runtime> runtime_;
};

TEST_F(TelemetryModule, ReportGoesOverTheContextsLinkWithTheFeaturesSectionsLast) {
    auto out = std::make_shared<Published>();
    ASSERT_TRUE(ctx_.link->set(std::make_shared<const rmm_agent_api::LinkPublisher>(
        out, rmm_agent_api::Subjects{"t1", "a1"})));
    rmm_base::log::ScopedCapture logs;
    run(config(), [&] { return out->size() >= 1; });
    EXPECT_EQ(host_asked_.load(), 1);
    std::lock_guard lock(out->mu);
    ASSERT_GE(out->items.size(), 1u);
    EXPECT_EQ(out->items[0].first, "tenant.t1.agent.a1.event.telemetry");
    auto event = rmm_protocol::codec::decode<rmm_protocol::AgentEvent>(out->items[0].second);
    ASSERT_TRUE(event && event->event);
    EXPECT_EQ(event->timestamp.value_or(rmm_protocol::Timestamp{}).seconds, 1'700'000'000);
    const auto* t = std::get_if<rmm_protocol::TelemetryEvent>(&*event->event);
    ASSERT_NE(t, nullptr);
    const auto report = nlohmann::json::parse(t->payload_json);
    EXPECT_EQ(report["owner"], "feature");  // written after the host's
    EXPECT_TRUE(logs.has_event("telemetry.collector.cancelled"));
}

TEST_F(TelemetryModule, WithoutALinkTheLoopLogsAndEndsWithoutReadingTheHost) {
    // The host's readings are built only for a loop that can publish: building them runs
    // programs (the provider's probes), which a loop without a link must not wait for.
    rmm_base::log::ScopedCapture logs;
    run(config(), [&] { return logs.has_event("telemetry.collector.no_nats"); });
    EXPECT_EQ(logs.with_event("telemetry.collector.no_nats").size(), 1u);
    EXPECT_EQ(host_asked_.load(), 0);
    EXPECT_EQ(features_asked_.load(), 0);
    EXPECT_FALSE(logs.has_event("telemetry.collector.spawned"));
}

// Holds the host's readers in their construction until released (a probe that hangs).
struct HeldBuild {
    std::mutex mu;
    std::condition_variable cv;
    bool entered = false;
    bool released = false;
    void enter_and_wait() {
        std::unique_lock lock(mu);
        entered = true;
        cv.notify_all();
        cv.wait_for(lock, 120s, [this] { return released; });
    }
    bool wait_entered() {
        std::unique_lock lock(mu);
        return cv.wait_for(lock, 30s, [this] { return entered; });
    }
    void release() {
        {
            std::lock_guard lock(mu);
            released = true;
        }
        cv.notify_all();
    }
};

TEST_F(TelemetryModule, AHostReaderThatHangsDoesNotHoldTheStart) {
    // Building the host's readers runs programs (the platform provider's rsync probe). The
    // start does not wait for them: it returns while they hang, so the later services start
    // and readiness is told. The loop begins (its "spawned" record, then its reports) once
    // they are built; a loop stopped before that ends after the build without a report.
    for (const bool stop_while_held : {false, true}) {
        SCOPED_TRACE(stop_while_held ? "stopped while held" : "released");
        host_asked_ = 0;
        stop_ = rt::CancellationToken();
        auto out = std::make_shared<Published>();
        ctx_.link = std::make_shared<rmm_agent_api::LinkSlot>();
        ASSERT_TRUE(ctx_.link->set(std::make_shared<const rmm_agent_api::LinkPublisher>(
            out, rmm_agent_api::Subjects{"t1", "a1"})));
        auto held = std::make_shared<HeldBuild>();
        struct Release {
            std::shared_ptr<HeldBuild> held;
            ~Release() { held->release(); }
        } release_on_exit{held};
        auto c = config();
        c.host = [held, build = c.host] {
            held->enter_and_wait();
            return build();
        };
        rmm_base::log::ScopedCapture logs;
        auto module = tel::make_module(ctx_, std::move(c));
        auto& entry = module.services[0];
        auto service = entry.make();
        auto started = runtime_->block_on(rt::timeout(service->start(), 60s));
        ASSERT_TRUE(started.has_value()) << "the start waited for the host's readers";
        ASSERT_TRUE(*started);
        ASSERT_TRUE(held->wait_entered());
        EXPECT_FALSE(logs.has_event("telemetry.collector.spawned"));
        EXPECT_EQ(out->size(), 0u);
        if (stop_while_held) {
            runtime_->block_on(service->stop(entry.grace));  // its grace passes: still held
            held->release();
            for (int i = 0; i < 1500 && !logs.has_event("telemetry.collector.cancelled"); ++i)
                std::this_thread::sleep_for(20ms);
            EXPECT_TRUE(logs.has_event("telemetry.collector.cancelled"));
            EXPECT_EQ(out->size(), 0u);
        } else {
            held->release();
            for (int i = 0; i < 1500 && out->size() == 0; ++i) std::this_thread::sleep_for(20ms);
            EXPECT_GE(out->size(), 1u);
            EXPECT_TRUE(logs.has_event("telemetry.collector.spawned"));
            runtime_->block_on(service->stop(kStopGrace));
            EXPECT_TRUE(logs.has_event("telemetry.collector.cancelled"));
        }
        EXPECT_EQ(host_asked_.load(), 1);
    }
}

TEST_F(TelemetryModule, HostReadersThatCannotBeBuiltAreNamedAndTheStartStands) {
    // Building the host's readers happens in the loop's task, after the start: when it throws
    // (memory exhausted, say), the task says so and ends; the daemon's start is not failed.
    auto out = std::make_shared<Published>();
    ctx_.link = std::make_shared<rmm_agent_api::LinkSlot>();
    ASSERT_TRUE(ctx_.link->set(std::make_shared<const rmm_agent_api::LinkPublisher>(
        out, rmm_agent_api::Subjects{"t1", "a1"})));
    auto c = config();
    c.host = []() -> tel::HostReportSources { throw std::runtime_error("no memory left"); };
    rmm_base::log::ScopedCapture logs;
    auto module = tel::make_module(ctx_, std::move(c));
    auto& entry = module.services[0];
    auto service = entry.make();
    auto started = runtime_->block_on(rt::timeout(service->start(), 60s));
    ASSERT_TRUE(started.has_value());
    ASSERT_TRUE(*started);
    for (int i = 0; i < 1500 && !logs.has_event("telemetry.collector.host_err"); ++i)
        std::this_thread::sleep_for(20ms);
    const auto err = logs.with_event("telemetry.collector.host_err");
    ASSERT_EQ(err.size(), 1u);
    EXPECT_NE(err[0].field("error").value_or("").find("no memory left"), std::string::npos)
        << err[0].field("error").value_or("");
    EXPECT_FALSE(logs.has_event("telemetry.collector.spawned"));
    runtime_->block_on(service->stop(entry.grace));
    EXPECT_EQ(out->size(), 0u);
}

TEST(SecurityPostureRow, WritesTheSectionOrReportsTheFailure) {
    auto ok = tel::security_posture_row(
        []() -> tl::expected<tel::Json, std::string> {
            return tel::Json{{"firewall", "on"}};
        },
        600s);
    EXPECT_EQ(ok.name, "security");
    EXPECT_EQ(ok.tier, rmm_agent_api::CollectorTier::Inventory);
    EXPECT_EQ(ok.budget, 600s);
    auto write = ok.collect();
    ASSERT_TRUE(write.has_value());
    tel::Json report = tel::Json::object();
    (*write)(report);
    EXPECT_EQ(report["security"]["firewall"], "on");

    auto failing = tel::security_posture_row(
        []() -> tl::expected<tel::Json, std::string> {
            return tl::unexpected(std::string("probe failed"));
        },
        1s);
    auto failure = failing.collect();
    ASSERT_FALSE(failure.has_value());
    EXPECT_EQ(failure.error().event, "telemetry.collector.security_err");
    EXPECT_EQ(failure.error().message,
              "security.collect_state failed; emitting inventory without security");
    EXPECT_EQ(failure.error().error, "probe failed");
}

}  // namespace
