#include "rmm_telemetry/collector_runner.hpp"

#include <boost/asio/this_coro.hpp>

#include <rmm_base/log.hpp>
#include <rmm_base/rt/blocking_job.hpp>
#include <rmm_base/rt/task.hpp>

namespace rmm_telemetry::detail {

namespace rt = rmm_base::rt;

boost::asio::awaitable<std::vector<std::string>> run_bound_rows(std::vector<BoundRow> rows,
                                                                std::string_view log_target) {
    const std::string target(log_target);
    std::vector<std::string> written;
    const auto ex = co_await boost::asio::this_coro::executor;
    for (auto& row : rows) {
        auto job = rt::run_blocking_job(std::move(row.collect));
        auto handle = rt::spawn(ex, std::move(job));
        auto waited = handle.join_for(row.budget);
        const bool finished = co_await std::move(waited);
        if (!finished) {
            // The job keeps its own copy of what it needs; its result is dropped with the handle.
            rmm_base::log::warn(target, "",
                                {{"event", "collector.over_budget"},
                                 {"section", row.name},
                                 {"budget_ms", static_cast<std::int64_t>(row.budget.count())}});
            continue;
        }
        auto joined_op = handle.join();
        auto joined = co_await std::move(joined_op);
        if (!joined) {
            rmm_base::log::warn(target, "",
                                {{"event", "collector.failed"},
                                 {"section", row.name},
                                 {"error", joined.error().to_string()}});
            continue;
        }
        auto& ran = *joined;
        if (!ran) {
            rmm_base::log::warn(
                target, "",
                {{"event", "collector.failed"}, {"section", row.name}, {"error", ran.error()}});
            continue;
        }
        auto& outcome = *ran;
        if (!outcome) {
            const auto& failure = outcome.error();
            rmm_base::log::warn(target, failure.message,
                                {{"event", failure.event}, {"error", failure.error}});
            continue;
        }
        if (!*outcome) continue;  // nothing to add
        (*outcome)();
        written.push_back(row.name);
    }
    co_return written;
}

}  // namespace rmm_telemetry::detail
