// Disk retention: every six hours, delete script transcripts (*.jsonl) and terminal
// recordings (*.cast) older than 30 days, and expired firewall snapshots.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>

#include <tl/expected.hpp>

#include <rmm_base/rt.hpp>

namespace veltrane_agent_server::disk_retention {

inline constexpr const char* kTranscriptsRoot = "/var/opt/veltrane/agent-server/transcripts";
inline constexpr const char* kFirewallSnapshotDir = "/var/lib/veltrane-agent/firewall-snapshots";
inline constexpr std::uint64_t kRetentionDays = 30;

struct DiskRetentionConfig {
    std::filesystem::path root = kTranscriptsRoot;
    std::filesystem::path firewall_snapshot_dir = kFirewallSnapshotDir;
    std::chrono::milliseconds period = std::chrono::hours(6);
};

// Deletes the entries directly inside `dir` named *.jsonl or *.cast whose own
// modification time (links not followed) is strictly before `cutoff`. Subdirectories are
// not entered; an unlistable directory counts 0. Returns how many were deleted.
std::size_t sweep_old_transcripts(const std::filesystem::path& dir,
                                  std::chrono::system_clock::time_point cutoff);

// Firewall snapshot store clean-up: deletes every entry of `dir` older than one day. A
// missing directory is success; an unlistable directory or unreadable entry is an error
// (the OS error text).
tl::expected<void, std::string> cleanup_expired_snapshots(const std::filesystem::path& dir);

// One pass: firewall clean-up (failure logged at debug), then the transcripts of root,
// root/terminals and root/scripts against one cutoff (now - 30 days).
void run_sweep(const DiskRetentionConfig& config);

// Starts the periodic task (first pass at once, late ticks delayed); it ends when `token`
// is cancelled. Each pass runs on the blocking pool.
rmm_base::rt::TaskHandle<void> spawn_disk_retention(const rmm_base::rt::Executor& ex,
                                                    DiskRetentionConfig config,
                                                    rmm_base::rt::CancellationToken token);

}  // namespace veltrane_agent_server::disk_retention
