// Wall-clock time for rules that depend on it (expiry, de-duplication, cool-downs,
// schedules). Production uses `system_time()`; tests drive a `ManualClock`.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace rmm_agent_api {

class TimeSource {
  public:
    using TimePoint = std::chrono::system_clock::time_point;
    virtual ~TimeSource() = default;
    [[nodiscard]] virtual TimePoint now() const = 0;
    // Whole seconds since 1970 (rounded down).
    [[nodiscard]] std::int64_t unix_seconds() const;
};

// The system clock; one instance for the process.
const TimeSource& system_time();

// A clock that moves only when told; safe to read from any thread.
class ManualClock final : public TimeSource {
  public:
    explicit ManualClock(TimePoint start = TimePoint{std::chrono::seconds(1'700'000'000)})
        : now_(start.time_since_epoch().count()) {}
    [[nodiscard]] TimePoint now() const override {
        return TimePoint(TimePoint::duration(now_.load()));
    }
    void set(TimePoint t) { now_.store(t.time_since_epoch().count()); }
    void set_unix_seconds(std::int64_t s) { set(TimePoint{std::chrono::seconds(s)}); }
    void advance(std::chrono::system_clock::duration d) { now_.fetch_add(d.count()); }

  private:
    std::atomic<TimePoint::rep> now_;
};

}  // namespace rmm_agent_api
