// The one clock the agent reads: wall time for timestamps, expiry, de-duplication, cool-downs
// and schedules, and monotonic time for durations and deadlines. Production uses
// `system_time()`; tests drive a `ManualClock`. Features name these through rmm_agent_api.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace rmm_base {

class TimeSource {
  public:
    using TimePoint = std::chrono::system_clock::time_point;
    using MonoTime = std::chrono::steady_clock::time_point;
    virtual ~TimeSource() = default;
    // Wall-clock time.
    [[nodiscard]] virtual TimePoint now() const = 0;
    // Monotonic time: never steps back; for durations and deadlines.
    [[nodiscard]] virtual MonoTime monotonic() const = 0;
    // Whole seconds since 1970 (rounded down).
    [[nodiscard]] std::int64_t unix_seconds() const;
};

// The system's wall and steady clocks; one instance for the process.
const TimeSource& system_time();

// A clock that moves only when told; safe to read from any thread. `advance()` moves wall and
// monotonic time together; `set()` moves wall time only, as a wall-clock step does.
class ManualClock final : public TimeSource {
  public:
    explicit ManualClock(TimePoint start = TimePoint{std::chrono::seconds(1'700'000'000)},
                         MonoTime mono_start = MonoTime{std::chrono::hours(1)})
        : now_(start.time_since_epoch().count()), mono_(mono_start.time_since_epoch().count()) {}
    [[nodiscard]] TimePoint now() const override {
        return TimePoint(TimePoint::duration(now_.load()));
    }
    [[nodiscard]] MonoTime monotonic() const override {
        return MonoTime(MonoTime::duration(mono_.load()));
    }
    void set(TimePoint t) { now_.store(t.time_since_epoch().count()); }
    void set_unix_seconds(std::int64_t s) { set(TimePoint{std::chrono::seconds(s)}); }
    void advance(std::chrono::nanoseconds d) {
        now_.fetch_add(std::chrono::duration_cast<TimePoint::duration>(d).count());
        mono_.fetch_add(std::chrono::duration_cast<MonoTime::duration>(d).count());
    }

  private:
    std::atomic<TimePoint::rep> now_;
    std::atomic<MonoTime::rep> mono_;
};

}  // namespace rmm_base
