// The firewall's rule of the disk-retention sweep: its change snapshots.
#pragma once

#include <filesystem>

#include <rmm_base/disk_retention.hpp>

namespace rmm_firewall {

// "firewall_snapshots": the expired snapshots of `dir`, by the store's own sweep, which
// spares the snapshots of pending sessions. A failed sweep is logged at debug as
// "disk_retention.firewall.err" with its error.
[[nodiscard]] rmm_base::disk_retention::Rule snapshot_retention_rule(std::filesystem::path dir);

}  // namespace rmm_firewall
