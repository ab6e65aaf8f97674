// The collector table: the sections a periodic report or heartbeat carries, one row per
// section. A feature adds a section by adding a row:
//
//   table.add({"security", rmm_agent_api::CollectorTier::Inventory, std::chrono::seconds(60),
//              [posture]() -> tl::expected<rmm_agent_api::ReportCollector::Write, CollectorFailure>
//              {
//                  auto state = posture->collect();  // blocking work
//                  if (!state) return tl::unexpected(CollectorFailure{"x.err", "x failed",
//                  state.error()}); return [s = std::move(*state)](nlohmann::json& report) {
//                  report["security"] = s; };
//              }});
//
// The runner (in the telemetry component) runs the rows of a tier one after another in
// table order: `collect` on the blocking pool, within the row's budget; the write it returns
// is applied to the target on the runner's task. A failing row is logged with its own event
// and text and writes nothing; a row still running at its budget is left to finish alone and
// writes nothing. Tables are filled during wiring and read-only afterwards.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>
#include <tl/expected.hpp>

namespace rmm_protocol {
struct HeartbeatInventoryEvent;
}

namespace rmm_agent_api {

// How heavy a run is. Tiers nest: a run of one tier runs the rows of that tier and of every
// lighter one (the inventory heartbeat carries the extended heartbeat's sections; the
// inventory report carries the full report's).
enum class CollectorTier : std::uint8_t { Light, Full, Extended, Inventory };

// Whether a row of tier `row` runs in a run of tier `run`.
[[nodiscard]] constexpr bool runs_in(CollectorTier row, CollectorTier run) noexcept {
    return row <= run;
}

// Why a row delivered nothing; logged as a warning: `message` with the fields event and error.
struct CollectorFailure {
    std::string event;
    std::string message;
    std::string error;
};

template <class Target>
struct CollectorRow {
    // Writes the collected section into the target.
    using Write = std::function<void(Target&)>;

    std::string name;
    CollectorTier tier = CollectorTier::Full;
    std::chrono::milliseconds budget{10'000};
    // Blocking; runs on the blocking pool. Whatever it needs after the budget has passed
    // (a row left running) it must own.
    std::function<tl::expected<Write, CollectorFailure>()> collect;
};

template <class Target>
class CollectorTable {
  public:
    using Row = CollectorRow<Target>;

    CollectorTable& add(Row row) {
        rows_.push_back(std::move(row));
        return *this;
    }
    // Appends the rows of `other` after this table's own.
    CollectorTable& append(const CollectorTable& other) {
        rows_.insert(rows_.end(), other.rows_.begin(), other.rows_.end());
        return *this;
    }
    [[nodiscard]] const std::vector<Row>& rows() const noexcept { return rows_; }
    [[nodiscard]] std::size_t size() const noexcept { return rows_.size(); }
    [[nodiscard]] bool empty() const noexcept { return rows_.empty(); }

  private:
    std::vector<Row> rows_;
};

// The telemetry report's sections: a row writes its keys of the report object. Tiers Full
// (every report) and Inventory (the inventory report).
using ReportCollector = CollectorRow<nlohmann::json>;
using ReportCollectors = CollectorTable<nlohmann::json>;

// The heartbeat's sections: a row writes its fields of the inventory heartbeat (the extended
// heartbeat is its `extended` part, always present while the rows run). Tiers Extended and
// Inventory.
using HeartbeatCollector = CollectorRow<rmm_protocol::HeartbeatInventoryEvent>;
using HeartbeatCollectors = CollectorTable<rmm_protocol::HeartbeatInventoryEvent>;

}  // namespace rmm_agent_api
