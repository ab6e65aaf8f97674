#include "rmm_platform_linux/telemetry_rows.hpp"

#include <nlohmann/json.hpp>

#include <rmm_base/log.hpp>

#include "rmm_platform_linux/containers.hpp"
#include "rmm_platform_linux/disk_rates.hpp"
#include "rmm_platform_linux/failed_units.hpp"
#include "rmm_platform_linux/inventory.hpp"
#include "rmm_platform_linux/log_sources.hpp"
#include "rmm_platform_linux/report_host.hpp"

namespace rmm_platform_linux::telemetry_rows {

namespace {

constexpr std::string_view kHeartbeatTarget = "veltrane_agent_server::nats_pipeline::heartbeat";

using rmm_agent_api::CollectorFailure;
using rmm_agent_api::CollectorTier;
using rmm_agent_api::HeartbeatCollector;
using rmm_agent_api::ReportCollector;
using Provider = std::shared_ptr<const provider::LinuxPlatformProvider>;
using ReportOutcome = tl::expected<ReportCollector::Write, CollectorFailure>;
using HeartbeatOutcome = tl::expected<HeartbeatCollector::Write, CollectorFailure>;

// A write of one section under `key`: the record in its JSON form, null when it cannot be
// converted.
template <class T>
ReportCollector::Write put(std::string key, T record) {
    return [key = std::move(key), record = std::move(record)](nlohmann::json& report) {
        nlohmann::json section;
        try {
            section = nlohmann::json(record);
        } catch (...) {
            section = nullptr;
        }
        report[key] = std::move(section);
    };
}

}  // namespace

rmm_agent_api::ReportCollectors report_rows(const Provider& provider,
                                            ConnectionsWriter put_connections) {
    rmm_agent_api::ReportCollectors rows;
    rows.add({"software", CollectorTier::Inventory, kSoftwareGuard, [provider]() -> ReportOutcome {
                  auto s = provider->software().list_installed();
                  if (!s)
                      return tl::unexpected(CollectorFailure{
                          "telemetry.collector.software_err",
                          "software.list_installed failed; emitting inventory without software",
                          s.error().to_string()});
                  return put("software", std::move(*s));
              }});
    rows.add(
        {"processes", CollectorTier::Inventory, kProcessesGuard, [provider]() -> ReportOutcome {
             auto p = provider->processes().collect_top(25);
             if (!p)
                 return tl::unexpected(CollectorFailure{
                     "telemetry.collector.process_err",
                     "processes.collect_top failed; emitting inventory without processes",
                     p.error().to_string()});
             return put("processes", std::move(*p));
         }});
    rows.add({"connections", CollectorTier::Inventory, kConnectionsGuard,
              [provider, put_connections = std::move(put_connections)]() -> ReportOutcome {
                  auto n = provider->connections().collect_all(5000);
                  if (!n)
                      return tl::unexpected(CollectorFailure{
                          "telemetry.collector.network_err",
                          "network.collect_all failed; emitting inventory without connections",
                          n.error().to_string()});
                  return [table = std::move(*n), put_connections](nlohmann::json& report) {
                      if (put_connections) put_connections(report, table);
                  };
              }});
    rows.add(
        {"log_sources", CollectorTier::Inventory, kLogSourcesGuard, [provider]() -> ReportOutcome {
             return put("log_sources", log_sources::discover_log_sources(provider->context()));
         }});
    rows.add(
        {"containers", CollectorTier::Inventory, kContainersGuard, [provider]() -> ReportOutcome {
             // Always a snapshot: without docker or podman an empty one, written as such.
             return put("containers", containers::collect_containers(provider->context()));
         }});
    rows.add(
        {"failed_units", CollectorTier::Full, kFailedUnitsGuard, [provider]() -> ReportOutcome {
             return put("failed_units", failed_units::collect_failed_units(provider->context()));
         }});
    return rows;
}

std::vector<rmm_protocol::ServiceState> collect_services_for_heartbeat(
    service_units::SystemdUnits* units) {
    std::vector<rmm_protocol::ServiceState> out;
    if (units == nullptr) return out;
    auto listed = units->list_loaded_active_units();
    if (!listed) {
        rmm_base::log::warn(kHeartbeatTarget, "",
                            {{"event", "heartbeat.services.list_err"}, {"error", listed.error()}});
        return out;
    }
    std::size_t service_units = 0;
    for (const auto& u : *listed) {
        if (u.name.ends_with(".service")) ++service_units;
    }
    rmm_base::log::info(kHeartbeatTarget, "",
                        {{"event", "heartbeat.services.list_ok"},
                         {"total_units", listed->size()},
                         {"service_units", service_units}});
    for (auto& u : *listed) {
        if (!u.name.ends_with(".service")) continue;
        if (out.size() >= kMaxServices) break;
        rmm_protocol::ServiceState s;
        s.name = std::move(u.name);
        s.description = std::move(u.description);
        s.active_state = std::move(u.active_state);
        s.unit_file_state = u.unit_file_state.value_or("unknown");
        out.push_back(std::move(s));
    }
    return out;
}

rmm_agent_api::HeartbeatCollectors heartbeat_rows(
    const HostContext& host, std::shared_ptr<service_units::SystemdUnits> systemd,
    std::chrono::milliseconds budget) {
    rmm_agent_api::HeartbeatCollectors rows;
    rows.add({"services", CollectorTier::Extended, budget,
              [systemd = std::move(systemd)]() -> HeartbeatOutcome {
                  auto services = collect_services_for_heartbeat(systemd.get());
                  return [services = std::move(services)](
                             rmm_protocol::HeartbeatInventoryEvent& e) mutable {
                      e.extended->services = std::move(services);
                  };
              }});
    rows.add({"software", CollectorTier::Inventory, budget, [host, budget]() -> HeartbeatOutcome {
                  auto software = inventory::collect_installed_software(host, budget);
                  return [software = std::move(software)](
                             rmm_protocol::HeartbeatInventoryEvent& e) mutable {
                      e.software = std::move(software);
                  };
              }});
    rows.add({"hardware", CollectorTier::Inventory, budget, [host]() -> HeartbeatOutcome {
                  auto hardware = inventory::collect_hardware_info(host);
                  return [hardware = std::move(hardware)](
                             rmm_protocol::HeartbeatInventoryEvent& e) mutable {
                      e.hardware = std::move(hardware);
                  };
              }});
    rows.add({"drivers", CollectorTier::Inventory, budget, [host]() -> HeartbeatOutcome {
                  auto drivers = inventory::collect_drivers(host);
                  return [drivers = std::move(drivers)](
                             rmm_protocol::HeartbeatInventoryEvent& e) mutable {
                      e.drivers = std::move(drivers);
                  };
              }});
    return rows;
}

TelemetrySources telemetry_sources(const HostContext& host, std::optional<std::string> env_hostname,
                                   ConnectionsWriter put_connections) {
    // The report carries no Linux-extensions record, so its snapshots leave it out.
    auto shared = std::make_shared<const provider::LinuxPlatformProvider>(
        host, metrics::SnapshotContents{.linux_extensions = false});
    TelemetrySources out;
    out.snapshot = [shared](rmm_common::types::telemetry::SnapshotFor report)
        -> tl::expected<rmm_common::types::telemetry::TelemetrySnapshot, std::string> {
        auto s = shared->metrics().collect_all(metrics::report_snapshot_contents(report));
        if (!s) return tl::unexpected(s.error().to_string());
        return std::move(*s);
    };
    out.disk_rates = [sample = std::make_shared<disk_rates::DiskIoSample>(), root = host.root,
                      time = host.time] {
        return disk_rates::sample_disk_io_bps(*sample, root, time);
    };
    out.host_facts = [root = host.root, env_hostname = std::move(env_hostname)] {
        return report_host::read_report_host_facts(root, env_hostname);
    };
    out.rows = report_rows(shared, std::move(put_connections));
    return out;
}

}  // namespace rmm_platform_linux::telemetry_rows
