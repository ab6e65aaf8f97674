// What the light, full, extended and inventory heartbeats carry beyond the host readers
// of the platform: the services part and the firewall hook.
#pragma once

#include <rmm_platform_linux/service_units.hpp>
#include <rmm_protocol/events.hpp>

#include <tl/expected.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace veltrane_agent_server::nats_pipeline {

inline constexpr std::size_t kMaxServices = 200;

using rmm_platform_linux::service_units::SystemdUnits;
using rmm_platform_linux::service_units::UnitInfo;

// Loaded and active ".service" units, first 200, unit-file state "unknown" when not given.
// Null client: empty, nothing logged. Blocking (the listing runs a program).
std::vector<rmm_protocol::ServiceState> collect_services_for_heartbeat(SystemdUnits* units);

// The firewall snapshot of the extended heartbeat; nothing when no snapshot could be taken.
// Blocking. Until a firewall reader is wired in, the default hook takes none.
using FirewallSnapshotHook = std::function<std::optional<rmm_protocol::FirewallSnapshotPayload>()>;
FirewallSnapshotHook no_firewall_snapshot();

enum class HeartbeatKind : std::uint8_t { Light, Full, Extended, Inventory };

// The light values of an attempt.
rmm_protocol::HeartbeatLightEvent light_event(std::uint64_t uptime_seconds);

}  // namespace veltrane_agent_server::nats_pipeline
