// Websocket heartbeats.
#include "rmm_commandws/heartbeat.hpp"

#include <algorithm>
#include <array>
#include <random>

#include <rmm_base/log.hpp>
#include <rmm_base/rt/select.hpp>

#include "rmm_commandws/metrics.hpp"

namespace rmm_commandws::heartbeat {

namespace {
constexpr std::string_view kTarget = "rmm_commandws::heartbeat";
using Result = tl::expected<void, WsError>;
using rmm_base::rt::Clock;

boost::asio::awaitable<Result> scheduler_body(std::shared_ptr<HeartbeatPayloadBuilder> builder,
                                              OutboundSender sender,
                                              rmm_base::rt::CancellationToken token,
                                              SchedulerPeriods periods) {
    co_await send_tier(builder, sender, HeartbeatTier::Light);
    co_await send_tier(builder, sender, HeartbeatTier::Full);
    const Clock::time_point start = periods.time->monotonic();
    struct Timer {
        HeartbeatTier tier;
        Clock::duration period;
        Clock::time_point next;
    };
    std::array<Timer, 3> timers{
        {{HeartbeatTier::Light, periods.light, start + periods.light},
         {HeartbeatTier::Full, periods.full, start + periods.full},
         {HeartbeatTier::Extended, periods.extended, start + periods.extended}}};
    for (;;) {
        Clock::time_point soonest = timers[0].next;
        for (const auto& t : timers) soonest = std::min(soonest, t.next);
        (void)co_await rmm_base::rt::first_of(rmm_base::rt::wait_cancelled(token),
                                              rmm_base::rt::wait_until(soonest));
        if (token.is_cancelled()) co_return Result{};
        const Clock::time_point now = periods.time->monotonic();
        // The tiers due together are served in a random order.
        std::array<Timer*, 3> due{};
        std::size_t n_due = 0;
        for (auto& t : timers)
            if (t.next <= now) due[n_due++] = &t;
        thread_local std::mt19937 rng{std::random_device{}()};
        std::shuffle(due.begin(), due.begin() + static_cast<std::ptrdiff_t>(n_due), rng);
        for (std::size_t i = 0; i < n_due; ++i) {
            Timer& t = *due[i];
            co_await send_tier(builder, sender, t.tier);
            // Missed periods are sent once, not in a burst.
            t.next += t.period;
            if (t.next <= now) t.next = now + t.period;
            if (token.is_cancelled()) co_return Result{};
        }
    }
}

}  // namespace

Json StaticPayloadBuilder::payload(HeartbeatTier tier) const {
    Json p = Json::object();
    p["agentVariant"] = "linux-server";
    p["agentVersion"] = agent_version_;
    p["capabilities"] = capabilities_;
    p["isServer"] = true;
    p["platform"] = "linux-server";
    p["tier"] = std::string(types::tier_text(tier));
    return p;
}

boost::asio::awaitable<tl::expected<Json, WsError>> StaticPayloadBuilder::build(
    HeartbeatTier tier) {
    tl::expected<Json, WsError> r(payload(tier));
    co_return r;
}

boost::asio::awaitable<void> send_tier(std::shared_ptr<HeartbeatPayloadBuilder> builder,
                                       OutboundSender sender, HeartbeatTier tier) {
    const std::string_view tier_name = types::tier_text(tier);
    auto payload = co_await builder->build(tier);
    if (!payload) {
        rmm_base::log::warn(kTarget, "",
                            {{"event", "commandws.heartbeat.build_err"},
                             {"tier", tier_name},
                             {"error", payload.error().to_string()}});
        co_return;
    }
    AgentMessage message = AgentMessage::heartbeat(tier, std::move(*payload));
    auto sent = co_await sender.send(std::move(message));
    if (!sent) {
        rmm_base::log::warn(kTarget, "",
                            {{"event", "commandws.heartbeat.send_err"},
                             {"tier", tier_name},
                             {"error", sent.error().to_string()}});
        co_return;
    }
    metrics::counter_inc_labeled(metrics::kHeartbeatsSent, "tier", tier_name);
}

rmm_base::rt::TaskHandle<tl::expected<void, WsError>> spawn_scheduler(
    const rmm_base::rt::Executor& ex, std::shared_ptr<HeartbeatPayloadBuilder> builder,
    OutboundSender sender, rmm_base::rt::CancellationToken token, SchedulerPeriods periods) {
    return rmm_base::rt::spawn(
        ex, scheduler_body(std::move(builder), std::move(sender), std::move(token), periods));
}

}  // namespace rmm_commandws::heartbeat
