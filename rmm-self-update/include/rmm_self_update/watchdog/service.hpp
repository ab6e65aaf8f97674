// The post-update watchdog as a service of the daemon.
//
// `start` merges the rollback history, computes the frozen state, asserts the running
// version and, when an update is on probation, arms the supervisor and its outcome
// listener (see `init_watchdog`). It always succeeds: a watchdog that cannot arm logs why.
// `stop` asks the supervisor to stop and waits for it at most `grace` (a rollback already
// running still completes).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <rmm_agent_api/service.hpp>
#include <rmm_base/rt/runtime.hpp>

#include "rmm_self_update/watchdog/signals.hpp"
#include "rmm_self_update/watchdog/supervisor.hpp"

namespace rmm_self_update::watchdog {

class WatchdogService final : public rmm_agent_api::Service {
  public:
    // `options.running_version`: the executable passes its build version.
    WatchdogService(rmm_base::rt::Executor ex, WatchdogOptions options);

    [[nodiscard]] std::string_view name() const override { return "post_update_watchdog"; }
    boost::asio::awaitable<tl::expected<void, std::string>> start() override;
    boost::asio::awaitable<void> stop(std::chrono::milliseconds grace) override;

    // The signal handle; usable at any time (see WatchdogSignals).
    [[nodiscard]] WatchdogSignals signals() const { return signals_; }
    // The signal functions of an armed supervisor; empty when it is not armed (before
    // `start`, when nothing is on probation, after `stop`).
    [[nodiscard]] std::function<void()> signal_healthy() const;
    [[nodiscard]] std::function<void()> signal_error() const;
    [[nodiscard]] bool armed() const { return signals_.armed(); }
    // The frozen state computed by `start`; none before it.
    [[nodiscard]] std::shared_ptr<const frozen::FrozenState> frozen() const { return frozen_; }

  private:
    rmm_base::rt::Executor ex_;
    WatchdogOptions options_;
    WatchdogSignals signals_;
    std::optional<supervisor::SupervisorHandle> handle_;
    std::shared_ptr<const frozen::FrozenState> frozen_;
};

}  // namespace rmm_self_update::watchdog
