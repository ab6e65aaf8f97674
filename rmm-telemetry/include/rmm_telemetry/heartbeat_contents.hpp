// What the light, full, extended and inventory heartbeats carry: the kinds and the light
// values. The sections of the extended and inventory heartbeats (services; installed
// software, hardware, kernel modules; a feature's) are rows of the heartbeat's collector
// table, given by the wiring.
#pragma once

#include <cstdint>

#include <rmm_protocol/events.hpp>

namespace rmm_telemetry {

enum class HeartbeatKind : std::uint8_t { Light, Full, Extended, Inventory };

// The light values of an attempt.
rmm_protocol::HeartbeatLightEvent light_event(std::uint64_t uptime_seconds);

}  // namespace rmm_telemetry
