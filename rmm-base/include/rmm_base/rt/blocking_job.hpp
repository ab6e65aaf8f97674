// Blocking work whose exceptions must not unwind the awaiting task: `run_blocking_job` runs
// `job` on the blocking pool and turns an exception thrown by it into an error text
// ("blocking task failed: ...").
//
// GCC 12 destroys some temporaries of a co_await operand twice: every awaitable here is
// built in its own statement and then awaited, and callers do the same.
#pragma once

#include <exception>
#include <string>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "rmm_base/rt/runtime.hpp"

namespace rmm_base::rt {

template <class F, class R = std::invoke_result_t<F&>>
boost::asio::awaitable<tl::expected<R, std::string>> run_blocking_job(F job) {
    auto guarded = [job = std::move(job)]() mutable -> tl::expected<R, std::string> {
        try {
            return job();
        } catch (const std::exception& e) {
            return tl::make_unexpected(std::string("blocking task failed: ") + e.what());
        } catch (...) {
            return tl::make_unexpected(std::string("blocking task failed"));
        }
    };
    auto op = spawn_blocking(std::move(guarded));
    tl::expected<R, std::string> result = co_await std::move(op);
    co_return result;
}

}  // namespace rmm_base::rt
