// Process listing and control: records read from /proc and /etc/passwd, signals sent through
// pidfds taken while the targets are listed (a reused pid is never hit), priorities set with
// setpriority(2). Synchronous calls; the command side runs them on the blocking pool.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

namespace rmm_services_linux::process_dispatch {

struct ProcDto {
    std::uint32_t pid = 0;
    std::string name;
    double cpu_percent = 0.0;
    std::uint64_t working_set = 0;
    std::uint32_t threads = 0;
    std::optional<std::string> command_line;
    std::optional<std::uint32_t> parent_pid;
    std::optional<std::string> path;
    std::optional<std::string> owner;
};

using AccountMap = std::map<std::uint32_t, std::string>;

std::vector<std::uint32_t> list_pids(const std::string& proc = "/proc");
// The command name (first "(" to last ")") and the parent pid (0 when unreadable).
std::optional<std::pair<std::string, std::uint32_t>> parse_stat(std::string_view text);
AccountMap passwd_map(const std::string& passwd = "/etc/passwd");
std::optional<ProcDto> build_dto(std::uint32_t pid, const AccountMap& accounts,
                                 const std::string& proc = "/proc");
// The record with its keys in field order (the query's form).
std::string to_json_text(const ProcDto& dto);
// The CPU limit of this process's control groups: for every group from its own up to the
// top of each mounted hierarchy, cgroup v2 `cpu.max` and cgroup v1 `cpu.cfs_quota_us` /
// `cpu.cfs_period_us`, each quota divided by its period (rounded down); the smallest of them.
// Nothing when no group sets a quota. `root` prefixes every path read ("" for the host's).
std::optional<std::uint64_t> cgroup_cpu_limit(const std::string& root = "");
// The CPUs this process may use: the affinity mask's count, lowered to the control group's
// CPU limit (at least 1); 0 when the mask cannot be read.
unsigned available_parallelism(const std::string& root = "");
// {"coreCount":…,"processes":[…]} with each object's keys in byte order.
std::string list_processes(const std::string& proc = "/proc");
// The root followed by its descendants, breadth first, siblings in /proc order.
std::vector<std::uint32_t> descendants(std::uint32_t root, const std::string& proc = "/proc");

// Targets of a kill, each held by a pidfd from the moment it was listed.
class KillTargets {
  public:
    KillTargets() = default;
    KillTargets(KillTargets&&) noexcept;
    KillTargets& operator=(KillTargets&&) noexcept;
    ~KillTargets();
    // Opens a pidfd for each pid (a pid that cannot be opened fails at signalling).
    static KillTargets open(const std::vector<std::uint32_t>& pids);
    const std::vector<std::uint32_t>& pids() const noexcept { return pids_; }
    // Signals every target (SIGKILL with force, else SIGTERM). When any cannot be signalled,
    // after all were tried: "kill exit 1: " and one line "kill: ({pid}): {os message}" per
    // failed pid, as the kill program words it.
    [[nodiscard]] tl::expected<void, std::string> signal_all(bool force) const;

  private:
    std::vector<std::uint32_t> pids_;
    std::vector<int> fds_;     // -1 when the pidfd could not be opened
    std::vector<int> errors_;  // errno of the failed open
};

// Signals the listed processes (SIGKILL with force, else SIGTERM) through pidfds opened now;
// failures as `KillTargets::signal_all`. An empty list: success.
[[nodiscard]] tl::expected<void, std::string> kill_pids(const std::vector<std::uint32_t>& pids,
                                                        bool force);

// Runs `renice -n {nice} -p {pid}` (found through PATH, the agent's environment) and waits
// for it. "spawn renice: {}" when it cannot start, "renice exit {}: {}" (exit code, -1 after
// a signal; its standard error, trimmed) when it does not exit 0. A standard error longer
// than `kReniceErrorCap` is not cut: the text says so in place of it.
inline constexpr std::size_t kReniceErrorCap = 64 * 1024;
[[nodiscard]] tl::expected<void, std::string> renice(std::uint32_t pid, int nice);

std::optional<int> priority_to_nice(std::string_view name);
// The key's value when it is a JSON integer from 0 to 4294967295.
std::optional<std::uint32_t> arg_u32(const nlohmann::json& args, const char* key);

}  // namespace rmm_services_linux::process_dispatch
