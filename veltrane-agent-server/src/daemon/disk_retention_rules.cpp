#include "veltrane_agent_server/daemon/disk_retention_rules.hpp"

#include <chrono>

#include <rmm_base/log.hpp>
#include <rmm_firewall/firewall_snapshot.hpp>

namespace veltrane_agent_server::disk_retention {

namespace dr = rmm_base::disk_retention;

dr::Rules pending_owner_rules(const RetentionPaths& paths) {
    dr::Rules rules;
    // The firewall's change snapshots: its own sweep, which spares pending sessions.
    rules.add(dr::Rule{"firewall_snapshots", [dir = paths.firewall_snapshot_dir] {
                           auto swept = rmm_firewall::SnapshotStore(dir).cleanup_expired();
                           if (!swept)
                               rmm_base::log::debug("veltrane_agent_server::disk_retention", "",
                                                    {{"event", "disk_retention.firewall.err"},
                                                     {"error", swept.error()}});
                       }});
    rules.add(
        dr::old_files_rule({.name = "transcripts",
                            .dirs = {paths.root, paths.root / "terminals", paths.root / "scripts"},
                            .extensions = {"jsonl", "cast"},
                            .retention_days = kRetentionDays,
                            .pruned_event = "disk_retention.transcripts.pruned"}));
    return rules;
}

}  // namespace veltrane_agent_server::disk_retention
