// Time-based helpers for tasks: Interval, sleep, timeout.
#pragma once

#include <rmm_base/rt/runtime.hpp>

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace rmm_base {
class TimeSource;
}

namespace rmm_base::rt {

using Clock = std::chrono::steady_clock;

// What an Interval does when ticks were missed (the task was busy longer than a period).
enum class MissedTickBehavior {
    Burst,  // fire the missed ticks back to back until the schedule has caught up
    Delay,  // next tick one period after the late tick
    Skip,   // drop the missed ticks; next tick at the next multiple of the period
};

// A periodic timer owned by one task. The first tick completes at once; later ticks
// follow the schedule start + k * period, adjusted by the missed-tick behaviour when a
// tick is more than 5 ms late. Waiting is cancellable (abort of the task).
class Interval {
  public:
    // `period` must be positive (a zero or negative period is raised to 1 ms).
    Interval(const Executor& ex, Clock::duration period,
             MissedTickBehavior behavior = MissedTickBehavior::Burst);
    // As above, with the schedule kept on `time`'s monotonic clock, which must outlive the
    // Interval: a tick falls due when that clock reaches its instant (see `sleep` below).
    Interval(const Executor& ex, const TimeSource& time, Clock::duration period,
             MissedTickBehavior behavior = MissedTickBehavior::Burst);
    ~Interval();
    Interval(Interval&&) noexcept;
    Interval& operator=(Interval&&) noexcept;

    // Waits for the next tick; returns the scheduled instant of the tick.
    boost::asio::awaitable<Clock::time_point> tick();
    // True when the next tick's instant has passed: `tick` would complete at once.
    bool due() const noexcept;
    // The next tick is one period from now.
    void reset();
    Clock::duration period() const noexcept;
    MissedTickBehavior behavior() const noexcept;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Sleeps for `d` on the current executor (cancellable).
boost::asio::awaitable<void> sleep(Clock::duration d);
// Sleeps until `time`'s monotonic clock has moved `d` on: for the system's clock, as `sleep(d)`;
// on a `SteppedClock`, until its steps have moved it that far; on any other clock, for what is
// left by its reading, on the system's steady clock.
boost::asio::awaitable<void> sleep(const TimeSource& time, Clock::duration d);
// As `sleep`, but an aborted sleep ends quietly: true when `d` has passed, false when the
// sleep was aborted first. For a race's branch, whose end nobody reads once it has lost.
boost::asio::awaitable<bool> sleep_unless_aborted(Clock::duration d);

struct TimedOut {
    std::string to_string() const { return "operation timed out"; }
};

namespace detail {
// Runs `inner` with a deadline: true when it finished (its exception, if any, is rethrown
// at once), false when the deadline passed first (inner is cancelled and waited for).
boost::asio::awaitable<bool> with_timeout(boost::asio::awaitable<void> inner, Clock::duration d);

template <class T>
boost::asio::awaitable<void> store_result(boost::asio::awaitable<T> a, std::optional<T>& out) {
    out.emplace(co_await std::move(a));
}
}  // namespace detail

// Awaits `op` for at most `d`. The inner operation's result (an error value included) or
// exception surfaces as soon as it completes; when the deadline passes first the inner
// operation is cancelled (it stops at its suspension point) and TimedOut is returned.
template <class T>
boost::asio::awaitable<tl::expected<T, TimedOut>> timeout(boost::asio::awaitable<T> op,
                                                          Clock::duration d) {
    // (Awaited results are stored in locals first: GCC 12 miscompiles some co_await
    // expressions used directly inside conditions.)
    if constexpr (std::is_void_v<T>) {
        const bool finished = co_await detail::with_timeout(std::move(op), d);
        if (!finished) co_return tl::unexpected(TimedOut{});
        co_return tl::expected<void, TimedOut>{};
    } else {
        std::optional<T> out;
        const bool finished =
            co_await detail::with_timeout(detail::store_result(std::move(op), out), d);
        if (!finished) co_return tl::unexpected(TimedOut{});
        co_return std::move(*out);
    }
}

}  // namespace rmm_base::rt
