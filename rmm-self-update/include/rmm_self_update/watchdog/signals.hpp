// The heartbeat outcomes others report to the post-update watchdog. A handle can be taken
// before the watchdog starts and is cheap to copy; every copy reaches the supervisor once
// it is armed. While the watchdog is not armed (before its start, when nothing is on
// probation, after its stop) a signal does nothing, as an empty signal function did.
#pragma once

#include <memory>

namespace rmm_self_update::watchdog {

namespace supervisor {
class HealthyNotifier;
}  // namespace supervisor

class WatchdogSignals {
  public:
    WatchdogSignals();

    [[nodiscard]] bool armed() const;
    // Each returns whether an armed supervisor received the signal.
    bool signal_healthy() const;
    bool signal_error() const;

    // Connects every copy to an armed supervisor's notifier, or disconnects them.
    void arm(const supervisor::HealthyNotifier& notifier) const;
    void disarm() const;

  private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace rmm_self_update::watchdog
