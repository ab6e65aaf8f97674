#include "rmm_telemetry/heartbeat_contents.hpp"

namespace rmm_telemetry {

rmm_protocol::HeartbeatLightEvent light_event(std::uint64_t uptime_seconds) {
    rmm_protocol::HeartbeatLightEvent e;
    e.uptime_seconds = static_cast<std::uint32_t>(uptime_seconds);
    e.online = true;
    e.pending_alerts = 0;
    return e;
}

}  // namespace rmm_telemetry
