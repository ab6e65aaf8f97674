// Races between operations without `awaitable_operators ||`: `first_of` runs each branch
// (an awaitable<void>) as its own task, returns the index of the first to finish, and has
// cancelled and waited for the others before it returns. An exception of the winning branch
// is rethrown at once; one of a losing branch is dropped (it was being cancelled).
//
//   const std::size_t which = co_await rt::first_of(rt::wait_cancelled(token), rt::sleep_for(d));
//   const bool cancelled = co_await rt::sleep_or_cancelled(d, token);
//
// GCC 12 destroys some temporaries of a co_await operand twice: build branch awaitables
// in their own statements when they are lambdas, and await plain calls as above.
#pragma once

#include <array>
#include <cstddef>
#include <exception>
#include <tuple>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "rmm_base/rt/sync.hpp"
#include "rmm_base/rt/timer.hpp"

namespace rmm_base::rt {

template <class... Ops>
boost::asio::awaitable<std::size_t> first_of(Ops... ops) {
    namespace asio = boost::asio;
    auto ex = co_await asio::this_coro::executor;
    auto result = co_await asio::experimental::make_parallel_group(
                      asio::co_spawn(ex, std::move(ops), asio::deferred)...)
                      .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    const std::size_t first = std::get<0>(result)[0];
    std::array<std::exception_ptr, sizeof...(Ops)> errors = std::apply(
        [](auto&&, auto&&... e) { return std::array<std::exception_ptr, sizeof...(Ops)>{e...}; },
        result);
    if (errors[first]) std::rethrow_exception(errors[first]);
    // When this task itself is aborted every branch is, and one that ends quietly on an
    // abort (wait_cancelled) may come first: the abort still ends the caller.
    const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none)
        throw boost::system::system_error(asio::error::operation_aborted);
    co_return first;
}

// Branch: ends when the token is cancelled. As a losing branch it ends quietly, without
// the exception an aborted wait would raise.
inline boost::asio::awaitable<void> wait_cancelled(CancellationToken token) {
    (void)co_await token.cancelled_unless_aborted();
}

// Branch: ends at `when` (at once when it has passed). As a losing branch it ends quietly.
// Only for a race: aborted on its own it ends quietly as well (use `sleep` there).
inline boost::asio::awaitable<void> wait_until(Clock::time_point when) {
    const auto now = Clock::now();
    if (when > now) (void)co_await sleep_unless_aborted(when - now);
}

// Branch: ends after `d`. As a losing branch it ends quietly. Only for a race: aborted on
// its own it ends quietly as well (use `sleep` there).
inline boost::asio::awaitable<void> sleep_for(Clock::duration d) {
    (void)co_await sleep_unless_aborted(d);
}

// Waits `d` or until the token is cancelled; true when the token was cancelled (also when
// it already was on entry).
inline boost::asio::awaitable<bool> sleep_or_cancelled(Clock::duration d, CancellationToken token) {
    if (token.is_cancelled()) co_return true;
    const std::size_t which = co_await first_of(wait_cancelled(token), sleep_for(d));
    co_return which == 0 || token.is_cancelled();
}

}  // namespace rmm_base::rt
