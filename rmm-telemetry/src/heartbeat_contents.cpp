#include "veltrane_agent_server/nats_pipeline/heartbeat_contents.hpp"

#include <rmm_base/log.hpp>

namespace veltrane_agent_server::nats_pipeline {
namespace {

constexpr std::string_view kTarget = "veltrane_agent_server::nats_pipeline::heartbeat";

}  // namespace

std::vector<rmm_protocol::ServiceState> collect_services_for_heartbeat(SystemdUnits* units) {
    std::vector<rmm_protocol::ServiceState> out;
    if (units == nullptr) return out;
    auto listed = units->list_loaded_active_units();
    if (!listed) {
        rmm_base::log::warn(kTarget, "", {{"event", "heartbeat.services.list_err"}, {"error", listed.error()}});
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

FirewallSnapshotHook no_firewall_snapshot() {
    return [] { return std::optional<rmm_protocol::FirewallSnapshotPayload>{}; };
}

rmm_protocol::HeartbeatLightEvent light_event(std::uint64_t uptime_seconds) {
    rmm_protocol::HeartbeatLightEvent e;
    e.uptime_seconds = static_cast<std::uint32_t>(uptime_seconds);
    e.online = true;
    e.pending_alerts = 0;
    return e;
}

}  // namespace veltrane_agent_server::nats_pipeline
