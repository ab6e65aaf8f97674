// Runs the rows of a collector table (rmm_agent_api/collectors.hpp) for one report or
// heartbeat.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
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

// The sections a run collected, in table order, not yet written anywhere.
template <class Target>
struct CollectedSections {
    std::vector<std::pair<std::string, typename rmm_agent_api::CollectorRow<Target>::Write>> writes;

    // Applies the writes to `target` in table order; gives the names of the rows written.
    std::vector<std::string> apply(Target& target) {
        std::vector<std::string> names;
        for (auto& [name, write] : writes) {
            write(target);
            names.push_back(name);
        }
        writes.clear();
        return names;
    }
};

// Runs the rows of `table` that run in `tier`, one after another in table order: each
// row's collect on the blocking pool, waited for at most its budget. Gives the writes of the
// rows that delivered one, for the caller to apply later (a row may deliver an empty write:
// nothing to add).
//   - a row that fails delivers nothing; its failure is logged as a warning under
//     `log_target` (its message, with the fields event and error);
//   - a row that throws delivers nothing ("collector.failed", with section and error);
//   - a row still running at its budget delivers nothing and is left to finish on the
//     blocking pool ("collector.over_budget", with section and budget_ms).
// Cancelling the calling task stops the run at once (a row then running is left to finish).
template <class Target>
boost::asio::awaitable<CollectedSections<Target>> collect_sections(
    const rmm_agent_api::CollectorTable<Target>& table, rmm_agent_api::CollectorTier tier,
    std::string_view log_target) {
    using Write = typename rmm_agent_api::CollectorRow<Target>::Write;
    // Filled on the calling task only: the runner applies each bound write right after its
    // row finished, never after an abandoned row.
    auto collected = std::make_shared<CollectedSections<Target>>();
    std::vector<detail::BoundRow> rows;
    for (const auto& row : table.rows()) {
        if (!rmm_agent_api::runs_in(row.tier, tier) || !row.collect) continue;
        auto collect = row.collect;
        rows.push_back(
            {row.name, row.budget,
             [collect = std::move(collect), collected, name = row.name]()
                 -> tl::expected<std::function<void()>, rmm_agent_api::CollectorFailure> {
                 auto written = collect();
                 if (!written) return tl::unexpected(std::move(written.error()));
                 // No write: nothing to add (not a failure).
                 if (!*written) return std::function<void()>();
                 return std::function<void()>(
                     [write = std::move(*written), collected, name]() mutable {
                         collected->writes.emplace_back(name, Write(std::move(write)));
                     });
             }});
    }
    auto run = detail::run_bound_rows(std::move(rows), log_target);
    (void)co_await std::move(run);
    co_return std::move(*collected);
}

// collect_sections, then the writes applied to `target` on the calling task. Gives the
// names of the rows that wrote their section.
template <class Target>
boost::asio::awaitable<std::vector<std::string>> run_collectors(
    const rmm_agent_api::CollectorTable<Target>& table, rmm_agent_api::CollectorTier tier,
    Target& target, std::string_view log_target) {
    auto collecting = collect_sections(table, tier, log_target);
    CollectedSections<Target> sections = co_await std::move(collecting);
    co_return sections.apply(target);
}

}  // namespace rmm_telemetry
