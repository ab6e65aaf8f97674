// Waiting for the first of several operations (each an awaitable<void>). The others are
// cancelled and waited for before this returns; the caller then examines what each branch
// stored, so every branch that finished is handled and none has priority by position.
#pragma once

#include <array>
#include <cstddef>
#include <exception>
#include <tuple>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <rmm_base/rt.hpp>

namespace rmm_commandws::detail {

// Returns the index of the branch that finished first. An exception of that branch
// (the task being aborted) is rethrown.
template <class... Ops>
boost::asio::awaitable<std::size_t> first_of(Ops... ops) {
    namespace asio = boost::asio;
    auto ex = co_await asio::this_coro::executor;
    auto result = co_await asio::experimental::make_parallel_group(asio::co_spawn(ex, std::move(ops), asio::deferred)...)
                      .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    const std::size_t first = std::get<0>(result)[0];
    std::array<std::exception_ptr, sizeof...(Ops)> errors =
        std::apply([](auto&&, auto&&... e) { return std::array<std::exception_ptr, sizeof...(Ops)>{e...}; }, result);
    if (errors[first]) std::rethrow_exception(errors[first]);
    co_return first;
}

// Branch helpers.
inline boost::asio::awaitable<void> wait_cancelled(rmm_base::rt::CancellationToken token) {
    co_await token.cancelled();
}

inline boost::asio::awaitable<void> wait_until(rmm_base::rt::Clock::time_point when) {
    auto now = rmm_base::rt::Clock::now();
    if (when > now) co_await rmm_base::rt::sleep(when - now);
}

}  // namespace rmm_commandws::detail
