// Rollback history: entries appended as JSON lines to `rollback-history.json.log` by the
// rollback side, folded into `rollback-history.json` once per daemon start; and the
// circuit breaker / frozen state computed from it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "rmm_self_update/watchdog/marker.hpp"

namespace rmm_self_update::watchdog {

namespace history {

inline constexpr const char* kHistoryFile = "rollback-history.json";
inline constexpr const char* kHistoryTempFile = "rollback-history.tmp";
inline constexpr const char* kLogFile = "rollback-history.json.log";
// The log is handed over to the merge by renaming it to this sibling, so lines appended
// while a merge runs land in a fresh log and are never lost or merged twice. A merge that
// fails puts it back in the log's place unless a fresh log is there by then.
inline constexpr const char* kMergingFile = "rollback-history.json.log.merging";

inline constexpr std::int64_t kCircuitWindowSeconds = 86'400;
inline constexpr std::size_t kCircuitThreshold = 2;

struct RollbackHistoryEntry {
    std::string rolled_back_at;
    std::string reason;
    std::string result;
    std::string previous_version;
    std::string new_version;
    std::optional<std::string> installed_at;
    bool operator==(const RollbackHistoryEntry&) const = default;
};

// Pretty JSON array, two-space indentation, no final newline ("[]" when empty).
std::string serialize(const std::vector<RollbackHistoryEntry>& entries);

class HistoryStore {
  public:
    explicit HistoryStore(std::filesystem::path watchdog_dir) : dir_(std::move(watchdog_dir)) {}

    [[nodiscard]] tl::expected<std::vector<RollbackHistoryEntry>, WatchdogIoError> entries() const;
    // Folds the log into the history file (see kMergingFile).
    [[nodiscard]] tl::expected<void, WatchdogIoError> reconcile_from_log() const;
    [[nodiscard]] tl::expected<bool, WatchdogIoError> is_circuit_breaker_tripped_for_now(
        const std::string& now_rfc3339) const;

    const std::filesystem::path& dir() const { return dir_; }

  private:
    // A failed merge: the error and, for a line that does not parse, its number.
    struct MergeFault {
        WatchdogIoError error;
        std::optional<std::size_t> line;
    };
    [[nodiscard]] tl::expected<void, MergeFault> merge_file(const std::filesystem::path& log) const;
    std::filesystem::path dir_;
};

}  // namespace history

namespace frozen {

struct FrozenState {
    bool frozen = false;
    std::optional<std::string> reason;

    [[nodiscard]] static tl::expected<FrozenState, WatchdogIoError> from_history(
        const history::HistoryStore& store, const std::string& now_rfc3339);
};

}  // namespace frozen

}  // namespace rmm_self_update::watchdog
