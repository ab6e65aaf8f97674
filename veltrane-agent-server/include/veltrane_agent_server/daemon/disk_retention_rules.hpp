// The disk-retention rules of files whose owners are not part of this build yet, with
// their default paths: expired firewall snapshots (older than one day), then script
// transcripts (*.jsonl) and terminal recordings (*.cast) older than 30 days directly inside
// the transcripts root, root/terminals and root/scripts. An owner that joins the build
// registers its own rule instead.
#pragma once

#include <cstdint>
#include <filesystem>

#include <rmm_base/disk_retention.hpp>

namespace veltrane_agent_server::disk_retention {

inline constexpr const char* kTranscriptsRoot = "/var/opt/veltrane/agent-server/transcripts";
inline constexpr const char* kFirewallSnapshotDir = "/var/lib/veltrane-agent/firewall-snapshots";
inline constexpr std::uint64_t kRetentionDays = 30;

struct RetentionPaths {
    std::filesystem::path root = kTranscriptsRoot;
    std::filesystem::path firewall_snapshot_dir = kFirewallSnapshotDir;
};

// The rules in pass order.
rmm_base::disk_retention::Rules pending_owner_rules(const RetentionPaths& paths = {});

}  // namespace veltrane_agent_server::disk_retention
