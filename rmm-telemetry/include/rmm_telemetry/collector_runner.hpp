// Runs the rows of a collector table (rmm_agent_api/collectors.hpp) for one report or
// heartbeat.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include <rmm_agent_api/collectors.hpp>

namespace rmm_telemetry {

namespace detail {
// A row with its write bound to the target.
struct BoundRow {
    std::string name;
    std::chrono::milliseconds budget{0};
    std::function<tl::expected<std::function<void()>, rmm_agent_api::CollectorFailure>()> collect;
};
boost::asio::awaitable<std::vector<std::string>> run_bound_rows(std::vector<BoundRow> rows,
                                                                std::string_view log_target);
}  // namespace detail

// Runs the rows of `table` that run in `tier`, one after another in table order: each
// row's collect on the blocking pool, waited for at most its budget, then its write applied
// to `target` on the calling task. Gives the names of the rows that wrote their section (a
// row may deliver an empty write: nothing to add).
//   - a row that fails writes nothing; its failure is logged as a warning under
//     `log_target` (its message, with the fields event and error);
//   - a row that throws writes nothing ("collector.failed", with section and error);
//   - a row still running at its budget writes nothing and is left to finish on the
//     blocking pool ("collector.over_budget", with section and budget_ms).
// Cancelling the calling task stops the run at once (a row then running is left to finish).
template <class Target>
boost::asio::awaitable<std::vector<std::string>> run_collectors(
    const rmm_agent_api::CollectorTable<Target>& table, rmm_agent_api::CollectorTier tier,
    Target& target, std::string_view log_target) {
    std::vector<detail::BoundRow> rows;
    for (const auto& row : table.rows()) {
        if (!rmm_agent_api::runs_in(row.tier, tier) || !row.collect) continue;
        Target* out = &target;
        auto collect = row.collect;
        rows.push_back(
            {row.name, row.budget,
             [collect = std::move(collect),
              out]() -> tl::expected<std::function<void()>, rmm_agent_api::CollectorFailure> {
                 auto written = collect();
                 if (!written) return tl::unexpected(std::move(written.error()));
                 // No write: nothing to add (not a failure).
                 if (!*written) return std::function<void()>();
                 // Applied by the runner only, while `target` is alive.
                 return std::function<void()>([write = std::move(*written), out] { write(*out); });
             }});
    }
    auto run = detail::run_bound_rows(std::move(rows), log_target);
    std::vector<std::string> written = co_await std::move(run);
    co_return written;
}

}  // namespace rmm_telemetry
