// Disk retention: one periodic sweeper over the rules that owners of aging files register.
// A pass runs every rule once, in registration order, on the blocking pool; the first pass
// runs at once, later ones every period (a late tick delays the schedule).
//
//   rmm_base::disk_retention::Rules rules;
//   rules.add(disk_retention::expired_entries_rule({...}));   // during wiring
//   rules.add(disk_retention::old_files_rule({...}));
//   auto task = disk_retention::spawn_sweeper(ex, std::move(rules), {}, token);
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include <rmm_base/rt/runtime.hpp>
#include <rmm_base/rt/sync.hpp>
#include <rmm_base/rt/task.hpp>
#include <rmm_base/time_source.hpp>

namespace rmm_base::disk_retention {

// The log target of the sweeper's records.
inline constexpr std::string_view kLogTarget = "veltrane_agent_server::disk_retention";

// Deletes the entries directly inside `dir` whose extension (after the last dot; a name
// whose only dot is its first character has none) is one of `extensions`, compared
// exactly, and whose own modification time (links not followed) is strictly before
// `cutoff`. Subdirectories are not entered; an unlistable directory counts 0. Returns how
// many were deleted.
// An entry that cannot be read is skipped and the listing goes on; only a listing whose
// reads fail `kMaxFailedReadsInARow` times in a row, with no entry between, is given up.
std::size_t remove_old_files(const std::filesystem::path& dir,
                             const std::vector<std::string>& extensions,
                             std::chrono::system_clock::time_point cutoff);

inline constexpr int kMaxFailedReadsInARow = 64;

// One step of a directory listing: the next entry's name, a read that failed, or the end.
struct ListStep {
    enum class Kind { Name, Failed, End } kind = Kind::End;
    std::string name;
};

// `remove_old_files` over the names `next` gives for `dir`.
std::size_t remove_old_entries(const std::filesystem::path& dir,
                               const std::function<ListStep()>& next,
                               const std::vector<std::string>& extensions,
                               std::chrono::system_clock::time_point cutoff);

// Deletes every entry of `dir` more than `max_age` old (whole seconds; entries dated in
// the future stay). A missing directory is success; an unlistable directory or an
// unreadable entry is an error (the OS error text). Ages are measured to `time`'s wall clock.
[[nodiscard]] tl::expected<void, std::string> remove_expired_entries(
    const std::filesystem::path& dir, std::chrono::seconds max_age,
    const TimeSource* time = &system_time());

// One owner's rule: `apply` runs one pass of it (blocking; it logs its own outcome).
struct Rule {
    std::string name;
    std::function<void()> apply;
};

// The registered rules, in registration order.
class Rules {
  public:
    void add(Rule rule) { rules_.push_back(std::move(rule)); }
    // One pass: every rule once, in order.
    void run_pass() const;
    [[nodiscard]] const std::vector<Rule>& list() const noexcept { return rules_; }

  private:
    std::vector<Rule> rules_;
};

// Aged files: in each of `dirs`, the files directly inside with one of `extensions` older
// than `retention_days` (one cutoff per pass, not before 1970). When a pass deleted any,
// `pruned_event` is logged at info with the total `removed` and `retention_days`.
struct OldFiles {
    std::string name;
    std::vector<std::filesystem::path> dirs;
    std::vector<std::string> extensions;
    std::uint64_t retention_days = 30;
    std::string pruned_event;
    const TimeSource* time = &system_time();
};
Rule old_files_rule(OldFiles spec);

// An expiring store: the entries of `dir` more than `max_age` old. A failed clean-up is
// logged at debug as `error_event` with its `error` text.
struct ExpiredEntries {
    std::string name;
    std::filesystem::path dir;
    std::chrono::seconds max_age{86400};
    std::string error_event;
    const TimeSource* time = &system_time();
};
Rule expired_entries_rule(ExpiredEntries spec);

struct SweeperConfig {
    std::chrono::milliseconds period = std::chrono::hours(6);
};

// Starts the periodic task; it ends when `token` is cancelled. A pass that throws is
// abandoned; the next tick tries again.
rmm_base::rt::TaskHandle<void> spawn_sweeper(const rmm_base::rt::Executor& ex, Rules rules,
                                             SweeperConfig config,
                                             rmm_base::rt::CancellationToken token);

}  // namespace rmm_base::disk_retention
