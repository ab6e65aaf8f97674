// The host's part of the telemetry report and of the heartbeat: the sections the platform
// collectors deliver, as rows of the report's and the heartbeat's collector tables, and the
// readers of the report's cycle (metrics snapshot, disk rates, host facts) as plain
// functions. The wiring hands them to the telemetry loop and the heartbeat task.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>
#include <tl/expected.hpp>

#include <rmm_agent_api/collectors.hpp>
#include <rmm_common/types/process_net.hpp>
#include <rmm_common/types/report_host.hpp>
#include <rmm_common/types/telemetry.hpp>
#include <rmm_protocol/events.hpp>

#include "rmm_platform_linux/host.hpp"
#include "rmm_platform_linux/provider.hpp"
#include "rmm_platform_linux/service_units.hpp"

namespace rmm_platform_linux::telemetry_rows {

// How the report writes the socket table (its "connections" section and what it derives
// from the table); the report's own writer.
using ConnectionsWriter = std::function<void(
    nlohmann::json& report, const rmm_common::types::process_net::NetworkSnapshot&)>;

// Each report section's guard against a collector that hangs: a section still running at
// its guard is left out of that report. Each lies above the longest run the section's steps
// allow, so that no run that ends by itself is cut:
//   - security: every probe program is bounded (15 s each, 60 s for a firewall front end):
//     at most 45 s of antivirus probes, 240 s of firewall summary, 15 s each of AppArmor
//     and SELinux, and 30 s per crypttab device; 600 s covers nine such devices;
//   - software: four listings of at most 15 s each, 60 s;
//   - processes and connections: no program, only /proc (and one 250 ms pause);
//   - log_sources: one container listing of at most 15 s;
//   - containers: two runtime calls of at most 15 s each, 30 s;
//   - failed_units: one systemctl call of at most 15 s.
inline constexpr std::chrono::seconds kSecurityGuard{600};
inline constexpr std::chrono::seconds kSoftwareGuard{90};
inline constexpr std::chrono::seconds kProcessesGuard{60};
inline constexpr std::chrono::seconds kConnectionsGuard{60};
inline constexpr std::chrono::seconds kLogSourcesGuard{30};
inline constexpr std::chrono::seconds kContainersGuard{45};
inline constexpr std::chrono::seconds kFailedUnitsGuard{30};

// Report rows, in this order: software, processes (the top 25), connections (at most 5000
// sockets, written by `put_connections`), log_sources, containers (always: an empty snapshot
// where no container runtime answers) - tier Inventory - then failed_units (tier Full), each with
// its guard above. A failing collector is logged under its own event:
// "telemetry.collector.software_err", "…process_err", "…network_err". A section whose
// record cannot be converted is null.
rmm_agent_api::ReportCollectors report_rows(
    const std::shared_ptr<const provider::LinuxPlatformProvider>& provider,
    ConnectionsWriter put_connections);

inline constexpr std::size_t kMaxServices = 200;

// Loaded and active ".service" units, first 200, unit-file state "unknown" when not given.
// Null client: empty, nothing logged. Blocking (the listing runs a program).
std::vector<rmm_protocol::ServiceState> collect_services_for_heartbeat(
    service_units::SystemdUnits* units);

// Heartbeat rows, in this order: services (tier Extended; empty without a service-manager
// client), then software, hardware and drivers (tier Inventory), each with `budget`; the
// package queries are killed at `budget` as well.
rmm_agent_api::HeartbeatCollectors heartbeat_rows(
    const HostContext& host, std::shared_ptr<service_units::SystemdUnits> systemd,
    std::chrono::milliseconds budget);

// What one telemetry cycle reads of the host, over one platform provider (whose metrics
// collector keeps the previous CPU and network samples between cycles).
struct TelemetrySources {
    // The metrics snapshot for a report of the given kind, without the Linux-extensions
    // record (the report does not carry it, so its probes do not run) and with the host
    // names and routes for inventory reports only; the collector's error as text.
    std::function<tl::expected<rmm_common::types::telemetry::TelemetrySnapshot, std::string>(
        rmm_common::types::telemetry::SnapshotFor)>
        snapshot;
    // (read, write) bytes per second of the physical disks since the previous call.
    std::function<std::pair<std::uint64_t, std::uint64_t>()> disk_rates;
    // Host name (else `env_hostname`), operating-system version, uptime and load.
    std::function<rmm_common::types::telemetry::ReportHostFacts()> host_facts;
    // The report rows above.
    rmm_agent_api::ReportCollectors rows;
};

TelemetrySources telemetry_sources(const HostContext& host, std::optional<std::string> env_hostname,
                                   ConnectionsWriter put_connections);

}  // namespace rmm_platform_linux::telemetry_rows
