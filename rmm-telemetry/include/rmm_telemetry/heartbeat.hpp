// The NATS heartbeat task: announces the agent, runs the start-up pass of the four
// heartbeat kinds, then publishes each kind on its own period until cancelled.
#pragma once

#include "rmm_telemetry/heartbeat_contents.hpp"

#include <rmm_agent_api/collectors.hpp>
#include <rmm_agent_api/link.hpp>
#include <rmm_agent_api/time_source.hpp>

#include <rmm_base/rt/sync.hpp>
#include <rmm_base/rt/task.hpp>
#include <rmm_base/rt/timer.hpp>

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rmm_telemetry {

// The two signals of the post-update watchdog's notifier.
struct HealthSignals {
    std::function<void()> healthy;
    std::function<void()> error;
};

struct HeartbeatPeriods {
    std::chrono::milliseconds light{30'000};
    std::chrono::milliseconds full{300'000};
    std::chrono::milliseconds extended{1'800'000};
    std::chrono::milliseconds inventory{86'400'000};
    // Limit of one heartbeat attempt and of the agent-connected event.
    std::chrono::milliseconds attempt_cap{10'000};
};

struct HeartbeatInputs {
    // The link's publisher, with the agent's subjects and envelope (never null while the
    // task runs).
    std::shared_ptr<const rmm_agent_api::LinkPublisher> link;
    std::string agent_version;
    std::vector<std::string> capabilities;
    // The clock of the events' timestamps (its wall time), of the schedule and of the uptime
    // (its monotonic time); `start` is read from it.
    const rmm_agent_api::TimeSource* time = &rmm_agent_api::system_time();
    rmm_base::rt::Clock::time_point start = time->monotonic();
    std::optional<HealthSignals> notifier;
    std::shared_ptr<std::atomic<std::uint64_t>> progress;
    rmm_base::rt::CancellationToken cancel;
    // The host name of the announcement; blocking (run on the blocking pool). None: "unknown".
    std::function<std::string()> hostname;
    // The sections of the extended and inventory heartbeats, run in table order: the host's
    // rows (services, software, hardware, drivers), then the features' (e.g. the firewall
    // snapshot of the extended heartbeat). None: those heartbeats carry their light and full
    // parts only.
    rmm_agent_api::HeartbeatCollectors collectors;
    HeartbeatPeriods periods;
};

// "heartbeat_light", … and "light", ….
std::string_view tier_label(HeartbeatKind kind) noexcept;
std::string_view subject_suffix(HeartbeatKind kind) noexcept;

// Publishes the agent-connected event and logs the outcome.
boost::asio::awaitable<void> emit_agent_connected(const HeartbeatInputs& in);
// Builds and publishes one heartbeat; true when published.
boost::asio::awaitable<bool> emit_heartbeat(HeartbeatKind kind, const HeartbeatInputs& in);
// The same within the attempt limit; false (with a warning) when the limit passed.
boost::asio::awaitable<bool> emit_heartbeat_bounded(HeartbeatKind kind, const HeartbeatInputs& in);

// The task body.
boost::asio::awaitable<void> heartbeat_task(HeartbeatInputs in);
// Spawns the task on `ex` and returns at once.
rmm_base::rt::TaskHandle<void> spawn_protobuf_heartbeat(const rmm_base::rt::Executor& ex,
                                                        HeartbeatInputs in);

}  // namespace rmm_telemetry
