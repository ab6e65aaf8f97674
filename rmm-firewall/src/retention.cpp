#include "rmm_firewall/retention.hpp"

#include <utility>

#include <rmm_base/log.hpp>

#include "rmm_firewall/firewall_snapshot.hpp"

namespace rmm_firewall {

rmm_base::disk_retention::Rule snapshot_retention_rule(std::filesystem::path dir) {
    return {"firewall_snapshots", [dir = std::move(dir)] {
                auto swept = SnapshotStore(dir).cleanup_expired();
                if (!swept)
                    rmm_base::log::debug(
                        rmm_base::disk_retention::kLogTarget, "",
                        {{"event", "disk_retention.firewall.err"}, {"error", swept.error()}});
            }};
}

}  // namespace rmm_firewall
