// Interval, sleep and timeout.
#include <rmm_base/rt/timer.hpp>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace rmm_base::rt {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {
// A tick later than this counts as missed (ordinary timer lateness does not).
constexpr Clock::duration kMissedTolerance = 5ms;
}  // namespace

struct Interval::Impl {
    Impl(const Executor& ex, Clock::duration p, MissedTickBehavior b)
        : timer(ex),
          period(p > Clock::duration::zero() ? p : Clock::duration(1ms)),
          behavior(b),
          next(Clock::now()) {}
    asio::steady_timer timer;
    Clock::duration period;
    MissedTickBehavior behavior;
    Clock::time_point next;
};

Interval::Interval(const Executor& ex, Clock::duration period, MissedTickBehavior behavior)
    : impl_(std::make_unique<Impl>(ex, period, behavior)) {}
Interval::~Interval() = default;
Interval::Interval(Interval&&) noexcept = default;
Interval& Interval::operator=(Interval&&) noexcept = default;

asio::awaitable<Clock::time_point> Interval::tick() {
    Impl* im = impl_.get();
    im->timer.expires_at(im->next);
    co_await im->timer.async_wait(asio::use_awaitable);
    const auto scheduled = im->next;
    const auto now = Clock::now();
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
    return Clock::now() >= impl_->next;
}

void Interval::reset() {
    impl_->next = Clock::now() + impl_->period;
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

}  // namespace rmm_base::rt
