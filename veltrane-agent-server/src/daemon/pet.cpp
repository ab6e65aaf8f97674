#include "veltrane_agent_server/daemon/pet.hpp"

#include <systemd/sd-daemon.h>

#include <boost/asio/this_coro.hpp>

#include <rmm_base/log.hpp>

namespace veltrane_agent_server::cli::daemon {

void sd_notify_state(const char* state) noexcept {
    (void)::sd_notify(0, state);
}

boost::asio::awaitable<void> watchdog_pet(std::shared_ptr<std::atomic<std::uint64_t>> progress,
                                          bool gate, PetConfig config) {
    using Clock = rmm_base::rt::Clock;
    auto ex = co_await boost::asio::this_coro::executor;
    rmm_base::rt::Interval timer(ex, *config.time, config.period,
                                 rmm_base::rt::MissedTickBehavior::Burst);
    co_await timer.tick();
    std::uint64_t last_seen = progress->load(std::memory_order_relaxed);
    Clock::time_point last_advance = config.time->monotonic();
    for (;;) {
        co_await timer.tick();
        const std::uint64_t now_value = progress->load(std::memory_order_relaxed);
        const auto elapsed = config.time->monotonic() - last_advance;
        if (now_value != last_seen) {
            last_seen = now_value;
            last_advance = config.time->monotonic();
        } else if (gate && elapsed >= config.stall_limit) {
            rmm_base::log::error(
                "veltrane_agent_server::cli::daemon",
                "control-plane loop appears wedged; withholding WATCHDOG=1 so systemd restarts",
                {{"event", "daemon.watchdog.withheld"},
                 {"reason", "loop stalled"},
                 {"secs_since_advance",
                  static_cast<std::uint64_t>(
                      std::chrono::duration_cast<std::chrono::seconds>(elapsed).count())}});
            continue;
        }
        config.notify();
    }
}

}  // namespace veltrane_agent_server::cli::daemon
