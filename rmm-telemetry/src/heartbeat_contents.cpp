#include "rmm_telemetry/heartbeat_contents.hpp"

#include <utility>

#include <rmm_base/log.hpp>
#include <rmm_platform_linux/inventory.hpp>

namespace rmm_telemetry {
namespace {

constexpr std::string_view kTarget = "veltrane_agent_server::nats_pipeline::heartbeat";

using rmm_agent_api::CollectorFailure;
using rmm_agent_api::CollectorTier;
using rmm_agent_api::HeartbeatCollector;
using Outcome = tl::expected<HeartbeatCollector::Write, CollectorFailure>;
namespace inventory = rmm_platform_linux::inventory;

}  // namespace

std::vector<rmm_protocol::ServiceState> collect_services_for_heartbeat(SystemdUnits* units) {
    std::vector<rmm_protocol::ServiceState> out;
    if (units == nullptr) return out;
    auto listed = units->list_loaded_active_units();
    if (!listed) {
        rmm_base::log::warn(kTarget, "",
                            {{"event", "heartbeat.services.list_err"}, {"error", listed.error()}});
        return out;
    }
    std::size_t service_units = 0;
    for (const auto& u : *listed) {
        if (u.name.ends_with(".service")) ++service_units;
    }
    rmm_base::log::info(kTarget, "",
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

rmm_agent_api::HeartbeatCollectors heartbeat_rows(const rmm_platform_linux::HostContext& host,
                                                  std::shared_ptr<SystemdUnits> systemd,
                                                  std::chrono::milliseconds budget) {
    rmm_agent_api::HeartbeatCollectors rows;
    rows.add(
        {"services", CollectorTier::Extended, budget, [systemd = std::move(systemd)]() -> Outcome {
             auto services = collect_services_for_heartbeat(systemd.get());
             return [services =
                         std::move(services)](rmm_protocol::HeartbeatInventoryEvent& e) mutable {
                 e.extended->services = std::move(services);
             };
         }});
    rows.add({"software", CollectorTier::Inventory, budget, [host, budget]() -> Outcome {
                  auto software = inventory::collect_installed_software(host, budget);
                  return [software = std::move(software)](
                             rmm_protocol::HeartbeatInventoryEvent& e) mutable {
                      e.software = std::move(software);
                  };
              }});
    rows.add({"hardware", CollectorTier::Inventory, budget, [host]() -> Outcome {
                  auto hardware = inventory::collect_hardware_info(host);
                  return [hardware = std::move(hardware)](
                             rmm_protocol::HeartbeatInventoryEvent& e) mutable {
                      e.hardware = std::move(hardware);
                  };
              }});
    rows.add({"drivers", CollectorTier::Inventory, budget, [host]() -> Outcome {
                  auto drivers = inventory::collect_drivers(host);
                  return [drivers = std::move(drivers)](
                             rmm_protocol::HeartbeatInventoryEvent& e) mutable {
                      e.drivers = std::move(drivers);
                  };
              }});
    return rows;
}

rmm_protocol::HeartbeatLightEvent light_event(std::uint64_t uptime_seconds) {
    rmm_protocol::HeartbeatLightEvent e;
    e.uptime_seconds = static_cast<std::uint32_t>(uptime_seconds);
    e.online = true;
    e.pending_alerts = 0;
    return e;
}

}  // namespace rmm_telemetry
