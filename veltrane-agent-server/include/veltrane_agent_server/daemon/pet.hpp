// systemd notification and the watchdog pet.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include <rmm_agent_api/time_source.hpp>
#include <rmm_base/rt.hpp>

namespace veltrane_agent_server::cli::daemon {

// Sends one state line ("READY=1", "WATCHDOG=1", "STOPPING=1") to the socket named by
// NOTIFY_SOCKET, leaving the variable set. Failures (no socket) are ignored.
void sd_notify_state(const char* state) noexcept;

struct PetConfig {
    std::chrono::milliseconds period = std::chrono::seconds(20);
    // With the gate on, no advance for this long withholds the notification.
    std::chrono::milliseconds stall_limit = std::chrono::seconds(90);
    // Sends "WATCHDOG=1"; the default goes to systemd.
    std::function<void()> notify = [] { sd_notify_state("WATCHDOG=1"); };
    // The clock the ticks fall due on and a stall is measured on (its monotonic time).
    const rmm_agent_api::TimeSource* time = &rmm_agent_api::system_time();
};

// The pet task: the first tick only records the counter; every later tick notifies unless
// the gate is on and the counter has not moved for `stall_limit` (then it logs
// "daemon.watchdog.withheld"). Runs until aborted.
boost::asio::awaitable<void> watchdog_pet(std::shared_ptr<std::atomic<std::uint64_t>> progress,
                                          bool gate, PetConfig config);

}  // namespace veltrane_agent_server::cli::daemon
