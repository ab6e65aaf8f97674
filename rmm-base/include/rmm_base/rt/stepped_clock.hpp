// A clock for tests of time-driven loops: it moves only when told, as `ManualClock` does, and
// each step wakes the tasks that wait on it (`sleep` and `Interval` given this clock), so a test
// says when a deadline or a tick falls due instead of waiting for it on the wall clock.
#pragma once

#include <rmm_base/rt/sync.hpp>
#include <rmm_base/time_source.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>

namespace rmm_base::rt {

class SteppedClock final : public TimeSource {
  public:
    explicit SteppedClock(TimePoint start = TimePoint{std::chrono::seconds(1'700'000'000)},
                          MonoTime mono_start = MonoTime{std::chrono::hours(1)})
        : now_(start), mono_(mono_start) {}
    [[nodiscard]] TimePoint now() const override;
    [[nodiscard]] MonoTime monotonic() const override;
    // Moves wall and monotonic time on together, then wakes every task waiting on the clock.
    void advance(std::chrono::nanoseconds d);
    // How many waits on this clock are pending now.
    [[nodiscard]] std::size_t waiting() const;
    // How many of them have read the clock since its last step: each has run after the wake-up
    // that step gave it, found its instant still ahead, and waits for a later step. A test
    // waits for this before it checks that a step short of an instant ended no wait.
    [[nodiscard]] std::size_t waiting_past_last_step() const;

    // One wait's registration: `wake` is notified at each step until the registration ends.
    class Watch {
      public:
        Watch(const SteppedClock& clock, Notify wake);
        ~Watch();
        Watch(const Watch&) = delete;
        Watch& operator=(const Watch&) = delete;
        // The clock's monotonic time, read for this wait: it has seen every step so far.
        [[nodiscard]] MonoTime read() const;

      private:
        const SteppedClock& clock_;
        std::uint64_t id_;
    };

  private:
    struct Watcher {
        Notify wake;
        bool has_read = false;
        std::uint64_t read_at_step = 0;  // `steps_` when the wait last read the clock
    };
    mutable std::mutex mu_;
    TimePoint now_;
    MonoTime mono_;
    std::uint64_t steps_ = 0;
    mutable std::uint64_t next_id_ = 0;
    mutable std::map<std::uint64_t, Watcher> watches_;
};

}  // namespace rmm_base::rt
