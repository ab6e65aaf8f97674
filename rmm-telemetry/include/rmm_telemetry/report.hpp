// The telemetry report: one JSON object built from what a telemetry cycle collected.
//
// The builder writes the parts every report has (metrics, system information, bridge,
// failed_units and synthetic_checks); the optional sections (security, software,
// processes, connections, log_sources, containers) and the failed units are written by the
// rows of the report's collector table (filled by the wiring: the host's rows and the
// features'), with the `put_*` writers below.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include <rmm_common/types/process_net.hpp>
#include <rmm_common/types/report_host.hpp>
#include <rmm_common/types/telemetry.hpp>

namespace rmm_telemetry {

using Json = nlohmann::json;

inline constexpr std::string_view kReportFull = "full";
inline constexpr std::string_view kReportInventory = "inventory";

// What the report says of the agent and of the host it runs on (host name, operating-system
// version, uptime and load, as the host's reader found them).
struct ReportHost {
    rmm_common::types::telemetry::ReportHostFacts facts;
    std::string agent_version;
};

// Builds the report. `synthetic_results` holds each check result already in its JSON form
// (empty while no synthetic checks run). On inventory reports systemInfo.networkMeta is an
// object (its listeningPorts [] until the connections are written), on full reports null;
// failed_units is [] until written. Never fails.
Json build_telemetry_payload(const rmm_common::types::telemetry::TelemetrySnapshot& snapshot,
                             const std::vector<Json>& synthetic_results,
                             std::string_view report_type, std::uint64_t disk_read_bps,
                             std::uint64_t disk_write_bps, const ReportHost& host = {});

// A section of the report: the record in its JSON form, null when it cannot be converted.
template <class T>
Json section(const T& record) {
    try {
        return Json(record);
    } catch (...) {
        return nullptr;
    }
}

// Sets report[key] to the section of `record`.
template <class T>
void put_section(Json& report, std::string_view key, const T& record) {
    report[std::string(key)] = section(record);
}

// The socket table: "connections", and systemInfo.networkMeta.listeningPorts when
// networkMeta is an object (inventory reports).
void put_connections(Json& report, const rmm_common::types::process_net::NetworkSnapshot& table);

// The report's building blocks, exposed for tests.
bool is_reported_disk(const rmm_common::types::telemetry::DiskMetrics& disk);
Json listening_ports(const rmm_common::types::process_net::NetworkSnapshot* table);

// Compact JSON text of the report; "{}" (with `error` set) when it cannot be written.
std::string write_report(const Json& report, std::string* error = nullptr);

}  // namespace rmm_telemetry
