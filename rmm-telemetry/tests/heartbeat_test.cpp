// The heartbeat task's schedule, bounds and signals, over a scripted publisher; the
// announcement's host name and the sections of the collector table.
#include "rmm_telemetry/heartbeat.hpp"

#include <rmm_base/log.hpp>
#include <rmm_base/rt/runtime.hpp>
#include <rmm_protocol/agent_event.hpp>
#include <rmm_protocol/codec.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <mutex>
#include <thread>

namespace np = rmm_telemetry;
namespace rt = rmm_base::rt;
using namespace std::chrono_literals;

namespace {

// Records subjects; answers from a script (true = published, false = error, nullopt = hang),
// then succeeds.
struct ScriptedPublisher {
    std::mutex mu;
    std::vector<std::string> subjects;
    std::vector<std::vector<std::uint8_t>> payloads;
    std::deque<std::optional<bool>> script;

    std::shared_ptr<rmm_agent_api::EventPublisher> publisher();
    static boost::asio::awaitable<tl::expected<void, std::string>> publish(
        ScriptedPublisher* self, std::string subject, std::vector<std::uint8_t> payload) {
        std::optional<bool> outcome = true;
        {
            std::lock_guard lk(self->mu);
            self->subjects.push_back(subject);
            self->payloads.push_back(payload);
            if (!self->script.empty()) {
                outcome = self->script.front();
                self->script.pop_front();
            }
        }
        if (payload.empty()) co_return tl::unexpected(std::string("empty payload"));
        if (!outcome) {
            co_await rt::sleep(std::chrono::hours(1));
        }
        if (!*outcome) co_return tl::unexpected(std::string("link down"));
        co_return tl::expected<void, std::string>{};
    }
    std::vector<std::string> seen() {
        std::lock_guard lk(mu);
        return subjects;
    }
};

// The script as the link's publisher.
struct ScriptView final : rmm_agent_api::EventPublisher {
    explicit ScriptView(ScriptedPublisher* script) : script(script) {}
    boost::asio::awaitable<tl::expected<void, rmm_agent_api::PublishError>> publish(
        std::string subject, rmm_agent_api::Bytes payload) override {
        auto op = ScriptedPublisher::publish(script, std::move(subject), std::move(payload));
        auto sent = co_await std::move(op);
        if (!sent) co_return tl::unexpected(rmm_agent_api::PublishError{sent.error()});
        co_return tl::expected<void, rmm_agent_api::PublishError>{};
    }
    std::int64_t max_payload() const override { return 1 << 20; }
    ScriptedPublisher* script;
};

std::shared_ptr<rmm_agent_api::EventPublisher> ScriptedPublisher::publisher() {
    return std::make_shared<ScriptView>(this);
}

struct Fixture : ::testing::Test {
    std::unique_ptr<rt::Runtime> runtime;
    ScriptedPublisher pub;
    std::atomic<int> healthy{0};
    std::atomic<int> errors{0};

    void SetUp() override {
        auto r = rt::Runtime::create({.worker_threads = 2, .blocking_threads = 4});
        ASSERT_TRUE(r.has_value());
        runtime = std::move(*r);
    }

    np::HeartbeatInputs inputs(bool with_notifier) {
        np::HeartbeatInputs in;
        in.link = std::make_shared<const rmm_agent_api::LinkPublisher>(
            pub.publisher(), rmm_agent_api::Subjects{"t1", "a1"});
        in.agent_version = "1.2.3";
        in.capabilities = {"x"};
        in.hostname = [] { return std::string("host-a"); };
        // The sections as the wiring adds them: an inventory-tier row (the host's hardware).
        in.collectors.add({"hardware", rmm_agent_api::CollectorTier::Inventory, 1s,
                           []() -> tl::expected<rmm_agent_api::HeartbeatCollector::Write,
                                                rmm_agent_api::CollectorFailure> {
                               return [](rmm_protocol::HeartbeatInventoryEvent& e) {
                                   e.hardware.emplace();
                               };
                           }});
        if (with_notifier) {
            in.notifier = np::HealthSignals{[this] { ++healthy; }, [this] { ++errors; }};
        }
        in.progress = std::make_shared<std::atomic<std::uint64_t>>(0);
        in.periods.light = 150ms;
        in.periods.full = 100h;
        in.periods.extended = 100h;
        in.periods.inventory = 100h;
        in.periods.attempt_cap = 300ms;
        return in;
    }

    template <class Pred>
    bool wait_until(Pred pred, std::chrono::milliseconds limit = 10s) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            if (pred()) return true;
            std::this_thread::sleep_for(5ms);
        }
        return pred();
    }
};

const std::string kPrefix = "tenant.t1.agent.a1.event.";

// A clock whose wall time stands still at a known second; its monotonic time is the real one
// (the schedule runs on it).
class FixedWall final : public rmm_agent_api::TimeSource {
  public:
    static constexpr std::int64_t kSeconds = 1'700'000'000;
    [[nodiscard]] TimePoint now() const override {
        return TimePoint{std::chrono::seconds(kSeconds)};
    }
    [[nodiscard]] MonoTime monotonic() const override {
        return rmm_agent_api::system_time().monotonic();
    }
};

}  // namespace

TEST_F(Fixture, StartupPassOrderThenLightTicksAndProgress) {
    const FixedWall clock;
    auto in = inputs(false);
    in.time = &clock;
    auto progress = in.progress;
    auto cancel = in.cancel;
    rmm_base::log::ScopedCapture cap;
    auto h = np::spawn_protobuf_heartbeat(runtime->executor(), std::move(in));
    ASSERT_TRUE(wait_until([&] { return pub.seen().size() >= 7; }));
    cancel.cancel();
    ASSERT_TRUE(wait_until([&] { return h.is_finished(); }, 5s));
    const auto s = pub.seen();
    const std::vector<std::string> head = {
        kPrefix + "agent_connected",     kPrefix + "heartbeat.light",
        kPrefix + "heartbeat.full",      kPrefix + "heartbeat.extended",
        kPrefix + "heartbeat.inventory", kPrefix + "heartbeat.light"};
    EXPECT_EQ(std::vector<std::string>(s.begin(), s.begin() + 6), head);
    // One progress step per loop attempt; none for the start-up pass.
    EXPECT_EQ(progress->load(), s.size() - 5);
    EXPECT_FALSE(cap.has_event("nats.signal_healthy_to_supervisor"));
    EXPECT_FALSE(cap.has_event("nats.signal_error_to_supervisor"));
    auto ok = cap.with_event("heartbeat.publish.ok");
    ASSERT_FALSE(ok.empty());
    EXPECT_EQ(ok[0].field("tier").value_or(""), "heartbeat_light");
    EXPECT_TRUE(cap.has_event("agent_connected.published"));

    // The payloads: the announcement and the inventory heartbeat of the start-up pass.
    std::vector<std::vector<std::uint8_t>> payloads;
    {
        std::lock_guard lk(pub.mu);
        payloads = pub.payloads;
    }
    auto connected = rmm_protocol::codec::decode<rmm_protocol::AgentEvent>(payloads[0]);
    ASSERT_TRUE(connected.has_value());
    EXPECT_EQ(connected->tenant_id, "t1");
    EXPECT_EQ(connected->agent_id, "a1");
    // Stamped with the task's clock.
    ASSERT_TRUE(connected->timestamp.has_value());
    EXPECT_EQ(connected->timestamp->seconds, FixedWall::kSeconds);
    ASSERT_TRUE(connected->event.has_value());
    const auto* ac = std::get_if<rmm_protocol::AgentConnectedEvent>(&*connected->event);
    ASSERT_NE(ac, nullptr);
    EXPECT_EQ(ac->hostname, "host-a");
    EXPECT_EQ(ac->agent_version, "1.2.3");
    EXPECT_EQ(ac->capabilities, std::vector<std::string>{"x"});
    auto inv_env = rmm_protocol::codec::decode<rmm_protocol::AgentEvent>(payloads[4]);
    ASSERT_TRUE(inv_env.has_value());
    ASSERT_TRUE(inv_env->timestamp.has_value());
    EXPECT_EQ(inv_env->timestamp->seconds, FixedWall::kSeconds);
    const auto* inv = std::get_if<rmm_protocol::HeartbeatInventoryEvent>(&*inv_env->event);
    ASSERT_NE(inv, nullptr);
    ASSERT_TRUE(inv->extended && inv->extended->full && inv->extended->full->light);
    EXPECT_TRUE(inv->extended->full->light->online);
    EXPECT_TRUE(inv->extended->services.empty());
    EXPECT_FALSE(inv->extended->firewall.has_value());
    EXPECT_TRUE(inv->hardware.has_value());
}

TEST_F(Fixture, NotifierSignals) {
    // Light fails, full succeeds: healthy once; later light failures give no error.
    {
        pub.script = {true, false, true, true, true, false, false};
        rmm_base::log::ScopedCapture cap;
        auto in = inputs(true);
        auto cancel = in.cancel;
        auto h = np::spawn_protobuf_heartbeat(runtime->executor(), std::move(in));
        ASSERT_TRUE(wait_until([&] { return pub.seen().size() >= 8; }));
        cancel.cancel();
        ASSERT_TRUE(wait_until([&] { return h.is_finished(); }, 5s));
        EXPECT_EQ(healthy.load(), 1);
        EXPECT_EQ(errors.load(), 0);
    }
    // Light and full fail: one error; failed light ticks add errors; the first good light
    // tick signals healthy with source "light_tick".
    {
        healthy = 0;
        errors = 0;
        pub.subjects.clear();
        pub.script = {true, false, false, true, true, false, true};
        rmm_base::log::ScopedCapture cap;
        auto in = inputs(true);
        auto cancel = in.cancel;
        auto h = np::spawn_protobuf_heartbeat(runtime->executor(), std::move(in));
        ASSERT_TRUE(wait_until([&] { return healthy.load() == 1; }));
        ASSERT_TRUE(wait_until([&] { return pub.seen().size() >= 9; }));
        cancel.cancel();
        ASSERT_TRUE(wait_until([&] { return h.is_finished(); }, 5s));
        EXPECT_EQ(healthy.load(), 1);
        EXPECT_EQ(errors.load(), 2);
        auto sig = cap.with_event("nats.signal_healthy_to_supervisor");
        ASSERT_EQ(sig.size(), 1u);
        EXPECT_EQ(sig[0].field("source").value_or(""), "light_tick");
        auto err = cap.with_event("nats.signal_error_to_supervisor");
        ASSERT_EQ(err.size(), 1u);
        EXPECT_EQ(err[0].field("reason").value_or(""), "startup heartbeats failed to publish");
    }
}

TEST_F(Fixture, HangingPublishIsCutAndStillCounts) {
    // connected hangs (not logged), light hangs, then everything works.
    pub.script = {std::nullopt, std::nullopt, true, true, true, std::nullopt};
    rmm_base::log::ScopedCapture cap;
    auto in = inputs(false);
    auto progress = in.progress;
    auto cancel = in.cancel;
    auto h = np::spawn_protobuf_heartbeat(runtime->executor(), std::move(in));
    ASSERT_TRUE(wait_until([&] { return pub.seen().size() >= 7; }));
    cancel.cancel();
    ASSERT_TRUE(wait_until([&] { return h.is_finished(); }, 5s));
    auto timeouts = cap.with_event("heartbeat.emit.timeout");
    ASSERT_EQ(timeouts.size(), 2u);
    EXPECT_EQ(timeouts[0].field("tier").value_or(""), "heartbeat_light");
    EXPECT_EQ(timeouts[0].message,
              "heartbeat emit exceeded timeout (broker likely unreachable); continuing loop so "
              "watchdog progress "
              "advances");
    EXPECT_EQ(progress->load(), pub.seen().size() - 5);
}
