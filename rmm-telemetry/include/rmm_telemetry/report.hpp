// The telemetry report: one JSON object built from what a telemetry cycle collected.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include <rmm_common/types/containers.hpp>
#include <rmm_common/types/process_net.hpp>
#include <rmm_common/types/security.hpp>
#include <rmm_common/types/software.hpp>
#include <rmm_platform_linux/failed_units.hpp>
#include <rmm_platform_linux/host.hpp>
#include <rmm_platform_linux/log_sources.hpp>
#include <rmm_platform_linux/records.hpp>

namespace veltrane_agent_server::telemetry {

using Json = nlohmann::json;

inline constexpr std::string_view kReportFull = "full";
inline constexpr std::string_view kReportInventory = "inventory";

// Inputs a report may carry beyond the metrics snapshot. The six inventory inputs are
// absent on full cycles; an absent input leaves its section out, an empty list is written [].
struct ReportInputs {
    const rmm_common::types::security::SecurityState* security = nullptr;
    const std::vector<rmm_common::types::software::SoftwareEntry>* software = nullptr;
    const std::vector<rmm_common::types::process_net::ProcessTop>* processes = nullptr;
    const rmm_common::types::process_net::NetworkSnapshot* connections = nullptr;
    const std::vector<rmm_platform_linux::log_sources::LogSource>* log_sources = nullptr;
    const rmm_common::types::containers::ContainerSnapshot* containers = nullptr;
};

// Builds the report. `synthetic_results` holds each check result already in its JSON form
// (empty while no synthetic checks run). Reads /etc/hostname, /etc/os-release, /proc/uptime
// and /proc/loadavg under `root`, and HOSTNAME from the environment. Never fails.
Json build_telemetry_payload(const rmm_platform_linux::records::TelemetrySnapshot& snapshot,
                             const ReportInputs& inventory,
                             const std::vector<rmm_platform_linux::failed_units::FailedUnitInfo>& failed_units,
                             const std::vector<Json>& synthetic_results, std::string_view report_type,
                             std::uint64_t disk_read_bps, std::uint64_t disk_write_bps,
                             const rmm_platform_linux::HostRoot& root = {});

// The report's building blocks, exposed for tests.
// osVersion: "NAME VERSION_ID", else "NAME VERSION", else NAME, else VERSION_ID, else "unknown".
std::string os_version_from_release(std::string_view text);
bool is_reported_disk(const rmm_platform_linux::records::DiskMetrics& disk);
Json listening_ports(const rmm_common::types::process_net::NetworkSnapshot* table);

// Compact JSON text of the report; "{}" (with `error` set) when it cannot be written.
std::string write_report(const Json& report, std::string* error = nullptr);

}  // namespace veltrane_agent_server::telemetry
