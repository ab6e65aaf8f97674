#include "rmm_telemetry/heartbeat.hpp"

#include <rmm_base/log.hpp>
#include <rmm_base/rt/runtime.hpp>
#include <rmm_base/rt/select.hpp>
#include <rmm_protocol/agent_event.hpp>

#include "rmm_telemetry/collector_runner.hpp"

#include <boost/asio/this_coro.hpp>

#include <array>
#include <random>

namespace rmm_telemetry {
namespace {

namespace rt = rmm_base::rt;
constexpr std::string_view kTarget = "veltrane_agent_server::nats_pipeline::heartbeat";

// A new envelope of the link, stamped with the task's clock.
rmm_protocol::AgentEvent envelope(const HeartbeatInputs& in) {
    auto env = in.link->envelope();
    env.timestamp = rmm_protocol::Timestamp::now(*in.time);
    return env;
}

std::uint64_t uptime_seconds(const HeartbeatInputs& in) {
    const auto up = in.time->monotonic() - in.start;
    if (up.count() < 0) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(up).count());
}

// Builds the payload of `kind` into `env`: the sections of the extended and inventory
// heartbeats come from the collector rows (run on the blocking pool).
boost::asio::awaitable<void> fill_payload(HeartbeatKind kind, const HeartbeatInputs& in,
                                          std::uint64_t uptime, rmm_protocol::AgentEvent& env_out) {
    const auto light = light_event(uptime);
    rmm_protocol::HeartbeatFullEvent full;
    full.light = light;
    rmm_protocol::HeartbeatInventoryEvent inventory;
    const bool rich = kind == HeartbeatKind::Extended || kind == HeartbeatKind::Inventory;
    if (rich) {
        inventory.extended.emplace();
        inventory.extended->full = full;
        const auto tier = kind == HeartbeatKind::Inventory ? rmm_agent_api::CollectorTier::Inventory
                                                           : rmm_agent_api::CollectorTier::Extended;
        auto run = run_collectors(in.collectors, tier, inventory, kTarget);
        (void)co_await std::move(run);
    }
    auto env = envelope(in);
    switch (kind) {
        case HeartbeatKind::Light:
            env.event = light;
            break;
        case HeartbeatKind::Full:
            env.event = std::move(full);
            break;
        case HeartbeatKind::Extended:
            env.event = std::move(*inventory.extended);
            break;
        case HeartbeatKind::Inventory:
            env.event = std::move(inventory);
            break;
    }
    env_out = std::move(env);
}

boost::asio::awaitable<void> connected_inner(const HeartbeatInputs* in) {
    co_await emit_agent_connected(*in);
}

boost::asio::awaitable<bool> heartbeat_inner(HeartbeatKind kind, const HeartbeatInputs* in) {
    const bool ok = co_await emit_heartbeat(kind, *in);
    co_return ok;
}

void signal_healthy(const HeartbeatInputs& in, std::optional<std::string_view> source) {
    in.notifier->healthy();
    if (source) {
        rmm_base::log::info(kTarget, "",
                            {{"event", "nats.signal_healthy_to_supervisor"}, {"source", *source}});
    } else {
        rmm_base::log::info(kTarget, "", {{"event", "nats.signal_healthy_to_supervisor"}});
    }
}

}  // namespace

std::string_view tier_label(HeartbeatKind kind) noexcept {
    switch (kind) {
        case HeartbeatKind::Light:
            return "heartbeat_light";
        case HeartbeatKind::Full:
            return "heartbeat_full";
        case HeartbeatKind::Extended:
            return "heartbeat_extended";
        case HeartbeatKind::Inventory:
            break;
    }
    return "heartbeat_inventory";
}

std::string_view subject_suffix(HeartbeatKind kind) noexcept {
    switch (kind) {
        case HeartbeatKind::Light:
            return "light";
        case HeartbeatKind::Full:
            return "full";
        case HeartbeatKind::Extended:
            return "extended";
        case HeartbeatKind::Inventory:
            break;
    }
    return "inventory";
}

boost::asio::awaitable<void> emit_agent_connected(const HeartbeatInputs& in) {
    auto env = envelope(in);
    rmm_protocol::AgentConnectedEvent ev;
    ev.agent_version = in.agent_version;
    ev.capabilities = in.capabilities;
    auto read = in.hostname;
    auto name = [read]() -> std::string { return read ? read() : std::string("unknown"); };
    ev.hostname = co_await rt::spawn_blocking(name);
    env.event = std::move(ev);
    auto publish = in.link->publish_event("agent_connected", env);
    auto sent = co_await std::move(publish);
    if (sent) {
        rmm_base::log::info(kTarget, "", {{"event", "agent_connected.published"}});
    } else {
        rmm_base::log::warn(
            kTarget, "",
            {{"event", "agent_connected.publish.err"}, {"error", sent.error().to_string()}});
    }
}

boost::asio::awaitable<bool> emit_heartbeat(HeartbeatKind kind, const HeartbeatInputs& in) {
    const auto uptime = static_cast<std::uint32_t>(uptime_seconds(in));
    rmm_protocol::AgentEvent env;
    co_await fill_payload(kind, in, uptime, env);
    // Named: the publish reads the suffix when it is awaited.
    const std::string suffix = "heartbeat." + std::string(subject_suffix(kind));
    auto publish = in.link->publish_event(suffix, env);
    auto sent = co_await std::move(publish);
    if (sent) {
        rmm_base::log::info(
            kTarget, "",
            {{"event", "heartbeat.publish.ok"}, {"tier", tier_label(kind)}, {"uptime_s", uptime}});
        co_return true;
    }
    rmm_base::log::warn(kTarget, "",
                        {{"event", "heartbeat.publish.err"},
                         {"tier", tier_label(kind)},
                         {"error", sent.error().to_string()}});
    co_return false;
}

boost::asio::awaitable<bool> emit_heartbeat_bounded(HeartbeatKind kind, const HeartbeatInputs& in) {
    auto r = co_await rt::timeout(heartbeat_inner(kind, &in), in.periods.attempt_cap);
    if (!r) {
        const auto secs =
            std::chrono::duration_cast<std::chrono::seconds>(in.periods.attempt_cap).count();
        rmm_base::log::warn(
            kTarget,
            "heartbeat emit exceeded timeout (broker likely unreachable); continuing loop so "
            "watchdog progress advances",
            {{"event", "heartbeat.emit.timeout"}, {"tier", tier_label(kind)}, {"timeout_s", secs}});
        co_return false;
    }
    co_return *r;
}

boost::asio::awaitable<void> heartbeat_task(HeartbeatInputs in) {
    {
        auto r = co_await rt::timeout(connected_inner(&in), in.periods.attempt_cap);
        (void)r;  // a time-out is not logged
    }

    const bool light_ok = co_await emit_heartbeat_bounded(HeartbeatKind::Light, in);
    const bool full_ok = co_await emit_heartbeat_bounded(HeartbeatKind::Full, in);
    const bool ext_ok = co_await emit_heartbeat_bounded(HeartbeatKind::Extended, in);
    const bool inv_ok = co_await emit_heartbeat_bounded(HeartbeatKind::Inventory, in);
    (void)ext_ok;
    (void)inv_ok;

    bool pending = false;
    if (in.notifier) {
        pending = true;
        if (light_ok || full_ok) {
            signal_healthy(in, std::nullopt);
            pending = false;
        } else {
            in.notifier->error();
            rmm_base::log::warn(kTarget, "",
                                {{"event", "nats.signal_error_to_supervisor"},
                                 {"reason", "startup heartbeats failed to publish"}});
        }
    }

    // Four independent schedules (first ticks consumed now). A schedule that fell behind
    // fires once per missed period, back to back.
    constexpr std::array<HeartbeatKind, 4> kKinds = {HeartbeatKind::Light, HeartbeatKind::Full,
                                                     HeartbeatKind::Extended,
                                                     HeartbeatKind::Inventory};
    const std::array<rt::Clock::duration, 4> periods = {
        std::max<rt::Clock::duration>(in.periods.light, std::chrono::milliseconds(1)),
        std::max<rt::Clock::duration>(in.periods.full, std::chrono::milliseconds(1)),
        std::max<rt::Clock::duration>(in.periods.extended, std::chrono::milliseconds(1)),
        std::max<rt::Clock::duration>(in.periods.inventory, std::chrono::milliseconds(1))};
    const auto origin = in.time->monotonic();
    std::array<rt::Clock::time_point, 4> next{};
    for (std::size_t i = 0; i < 4; ++i) next[i] = origin + periods[i];
    std::mt19937 rng{std::random_device{}()};

    for (;;) {
        const auto now = in.time->monotonic();
        // Ready branches: 0 = cancellation, 1..4 = the tiers.
        std::array<bool, 5> ready{};
        ready[0] = in.cancel.is_cancelled();
        bool any = ready[0];
        for (std::size_t i = 0; i < 4; ++i) {
            ready[i + 1] = next[i] <= now;
            any = any || ready[i + 1];
        }
        if (!any) {
            auto earliest = *std::min_element(next.begin(), next.end());
            auto waited = rt::sleep_or_cancelled(earliest - now, in.cancel);
            (void)co_await std::move(waited);
            continue;
        }
        const auto first = std::uniform_int_distribution<std::size_t>(0, 4)(rng);
        std::size_t pick = 0;
        for (std::size_t k = 0; k < 5; ++k) {
            const auto b = (first + k) % 5;
            if (ready[b]) {
                pick = b;
                break;
            }
        }
        if (pick == 0) co_return;
        const auto idx = pick - 1;
        next[idx] += periods[idx];
        const auto kind = kKinds[idx];
        const bool ok = co_await emit_heartbeat_bounded(kind, in);
        if (kind == HeartbeatKind::Light && pending && in.notifier) {
            if (ok) {
                signal_healthy(in, "light_tick");
                pending = false;
            } else {
                in.notifier->error();
            }
        }
        if (in.progress) in.progress->fetch_add(1);
    }
}

rt::TaskHandle<void> spawn_protobuf_heartbeat(const rt::Executor& ex, HeartbeatInputs in) {
    return rt::spawn(ex, heartbeat_task(std::move(in)));
}

}  // namespace rmm_telemetry
