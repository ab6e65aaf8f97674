// Runs blocking queue work (SQLite) on the runtime's blocking pool.
//
// GCC 12 destroys some temporaries of a co_await operand twice: every awaitable here is
// built in its own statement and then awaited, and callers do the same.
#pragma once

#include <exception>
#include <string>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <rmm_base/rt.hpp>
#include <tl/expected.hpp>

namespace rmm_telemetry_cache::blocking {

// Runs `job` on the blocking pool; an exception thrown by it becomes an error text (the
// job "ended abnormally") instead of unwinding the awaiting task.
template <class F, class R = std::invoke_result_t<F&>>
boost::asio::awaitable<tl::expected<R, std::string>> run_job(F job) {
    auto guarded = [job = std::move(job)]() mutable -> tl::expected<R, std::string> {
        try {
            return job();
        } catch (const std::exception& e) {
            return tl::make_unexpected(std::string("blocking task failed: ") + e.what());
        } catch (...) {
            return tl::make_unexpected(std::string("blocking task failed"));
        }
    };
    auto op = rmm_base::rt::spawn_blocking(std::move(guarded));
    tl::expected<R, std::string> result = co_await std::move(op);
    co_return result;
}

}  // namespace rmm_telemetry_cache::blocking
