#include "veltrane_agent_server/daemon/disk_retention_rules.hpp"

#include <chrono>

namespace veltrane_agent_server::disk_retention {

namespace dr = rmm_base::disk_retention;

dr::Rules pending_owner_rules(const RetentionPaths& paths) {
    dr::Rules rules;
    rules.add(dr::expired_entries_rule({.name = "firewall_snapshots",
                                        .dir = paths.firewall_snapshot_dir,
                                        .max_age = std::chrono::seconds(86400),
                                        .error_event = "disk_retention.firewall.err"}));
    rules.add(
        dr::old_files_rule({.name = "transcripts",
                            .dirs = {paths.root, paths.root / "terminals", paths.root / "scripts"},
                            .extensions = {"jsonl", "cast"},
                            .retention_days = kRetentionDays,
                            .pruned_event = "disk_retention.transcripts.pruned"}));
    return rules;
}

}  // namespace veltrane_agent_server::disk_retention
