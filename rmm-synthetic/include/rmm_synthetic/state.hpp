// The shared record of the synthetic checks: the applied definitions with their tag, and
// one runtime entry per check id (last result, when it was recorded, failure counter, log
// read position). One lock, held for memory work only; everything leaves as a copy.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "rmm_agent_api/time_source.hpp"
#include "rmm_synthetic/types.hpp"

namespace rmm_synthetic::state {

inline constexpr std::size_t kMaxChecks = 50;
inline constexpr std::uint32_t kMinIntervalSeconds = 30;
inline constexpr std::uint32_t kMaxIntervalSeconds = 3600;
inline constexpr std::size_t kMaxDetailChars = 200;

class SyntheticState {
  public:
    using Clock = std::chrono::steady_clock;
    // Runs are due by `time`'s monotonic clock.
    explicit SyntheticState(const rmm_agent_api::TimeSource* time = &rmm_agent_api::system_time());

    // Installs the list when `config_hash` differs from the tag last applied (true);
    // false and nothing changes otherwise.
    bool apply_config(std::vector<types::CheckDef> checks, std::string config_hash);
    // Copies of the enabled definitions due now, in definition order.
    std::vector<types::CheckDef> due_checks() const;
    // Records one run's result and returns the stored copy.
    types::CheckResult record_result(const types::CheckDef& def, types::CheckStatus status,
                                     std::optional<std::uint64_t> latency_ms,
                                     std::optional<std::string> detail,
                                     std::optional<std::uint64_t> new_log_offset,
                                     std::uint64_t started_at_unix);
    // The last results of the current definitions, sorted by name (bytes), at most 50.
    std::vector<types::CheckResult> snapshot_results() const;
    std::optional<std::uint64_t> log_offset(const std::string& id) const;

  private:
    struct CheckRuntime {
        std::optional<std::uint64_t> log_offset;
        std::optional<types::CheckResult> last_result;
        std::optional<Clock::time_point> last_run;
        std::uint32_t consecutive_failures = 0;
    };
    const rmm_agent_api::TimeSource* time_;
    mutable std::mutex mu_;
    std::vector<types::CheckDef> definitions_;
    std::string config_hash_;
    std::map<std::string, CheckRuntime> runtimes_;
};

}  // namespace rmm_synthetic::state
