// Interval, sleep and timeout.
#include <rmm_base/rt/timer.hpp>

#include <rmm_base/rt/stepped_clock.hpp>
#include <rmm_base/time_source.hpp>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <vector>

namespace rmm_base::rt {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {
// A tick later than this counts as missed (ordinary timer lateness does not).
constexpr Clock::duration kMissedTolerance = 5ms;

// `time`'s monotonic reading; the system's steady clock when there is none.
Clock::time_point read(const TimeSource* time) {
    return time != nullptr ? time->monotonic() : Clock::now();
}

// Waits until `time` (the system's steady clock when null) reaches `when`.
asio::awaitable<void> wait_until(asio::steady_timer& timer, const TimeSource* time,
                                 Clock::time_point when) {
    const auto* stepped = dynamic_cast<const SteppedClock*>(time);
    if (stepped == nullptr) {
        if (time == nullptr)
            timer.expires_at(when);
        else
            timer.expires_after(when - time->monotonic());
        co_await timer.async_wait(asio::use_awaitable);
        co_return;
    }
    const Notify stepped_on;
    const SteppedClock::Watch watch(*stepped, stepped_on);
    while (watch.read() < when) co_await stepped_on.notified();
}
}  // namespace

struct Interval::Impl {
    Impl(const Executor& ex, const TimeSource* t, Clock::duration p, MissedTickBehavior b)
        : timer(ex),
          time(t),
          period(p > Clock::duration::zero() ? p : Clock::duration(1ms)),
          behavior(b),
          next(read(t)) {}
    asio::steady_timer timer;
    const TimeSource* time;  // null: the system's steady clock
    Clock::duration period;
    MissedTickBehavior behavior;
    Clock::time_point next;
};

Interval::Interval(const Executor& ex, Clock::duration period, MissedTickBehavior behavior)
    : impl_(std::make_unique<Impl>(ex, nullptr, period, behavior)) {}
Interval::Interval(const Executor& ex, const TimeSource& time, Clock::duration period,
                   MissedTickBehavior behavior)
    : impl_(std::make_unique<Impl>(ex, &time, period, behavior)) {}
Interval::~Interval() = default;
Interval::Interval(Interval&&) noexcept = default;
Interval& Interval::operator=(Interval&&) noexcept = default;

asio::awaitable<Clock::time_point> Interval::tick() {
    Impl* im = impl_.get();
    co_await wait_until(im->timer, im->time, im->next);
    const auto scheduled = im->next;
    const auto now = read(im->time);
    if (now > scheduled + kMissedTolerance) {
        switch (im->behavior) {
            case MissedTickBehavior::Burst:
                im->next = scheduled + im->period;
                break;
            case MissedTickBehavior::Delay:
                im->next = now + im->period;
                break;
            case MissedTickBehavior::Skip:
                im->next = now + im->period - ((now - scheduled) % im->period);
                break;
        }
    } else {
        im->next = scheduled + im->period;
    }
    co_return scheduled;
}

bool Interval::due() const noexcept {
    return read(impl_->time) >= impl_->next;
}

void Interval::reset() {
    impl_->next = read(impl_->time) + impl_->period;
}
Clock::duration Interval::period() const noexcept {
    return impl_->period;
}
MissedTickBehavior Interval::behavior() const noexcept {
    return impl_->behavior;
}

asio::awaitable<void> sleep(Clock::duration d) {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<void> sleep(const TimeSource& time, Clock::duration d) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    co_await wait_until(timer, &time, time.monotonic() + d);
}

asio::awaitable<bool> sleep_unless_aborted(Clock::duration d) {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return !ec;
}

namespace detail {

asio::awaitable<bool> with_timeout(asio::awaitable<void> inner, Clock::duration d) {
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer timer(ex, d);
    auto [order, inner_error, timer_ec] =
        co_await asio::experimental::make_parallel_group(
            asio::co_spawn(ex, std::move(inner), asio::deferred), timer.async_wait(asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    if (order[0] == 0) {
        if (inner_error) std::rethrow_exception(inner_error);
        co_return true;
    }
    // The timer completed first: a real expiry, or our own task being cancelled.
    if (timer_ec) throw boost::system::system_error(timer_ec);
    co_return false;
}

}  // namespace detail

// ---- SteppedClock -----------------------------------------------------------------------

TimeSource::TimePoint SteppedClock::now() const {
    const std::lock_guard lk(mu_);
    return now_;
}

TimeSource::MonoTime SteppedClock::monotonic() const {
    const std::lock_guard lk(mu_);
    return mono_;
}

void SteppedClock::advance(std::chrono::nanoseconds d) {
    std::vector<Notify> wake;
    {
        const std::lock_guard lk(mu_);
        now_ += std::chrono::duration_cast<TimePoint::duration>(d);
        mono_ += std::chrono::duration_cast<MonoTime::duration>(d);
        ++steps_;
        for (const auto& [id, w] : watches_) wake.push_back(w.wake);
    }
    for (const auto& n : wake) n.notify_one();
}

std::size_t SteppedClock::waiting() const {
    const std::lock_guard lk(mu_);
    return watches_.size();
}

std::size_t SteppedClock::waiting_past_last_step() const {
    const std::lock_guard lk(mu_);
    std::size_t n = 0;
    for (const auto& [id, w] : watches_)
        if (w.has_read && w.read_at_step == steps_) ++n;
    return n;
}

SteppedClock::Watch::Watch(const SteppedClock& clock, Notify wake) : clock_(clock) {
    const std::lock_guard lk(clock_.mu_);
    id_ = clock_.next_id_++;
    clock_.watches_.emplace(id_, Watcher{std::move(wake)});
}

TimeSource::MonoTime SteppedClock::Watch::read() const {
    const std::lock_guard lk(clock_.mu_);
    auto& w = clock_.watches_.at(id_);
    w.has_read = true;
    w.read_at_step = clock_.steps_;
    return clock_.mono_;
}

SteppedClock::Watch::~Watch() {
    const std::lock_guard lk(clock_.mu_);
    clock_.watches_.erase(id_);
}

}  // namespace rmm_base::rt
