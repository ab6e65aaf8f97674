// What the light, full, extended and inventory heartbeats carry: the light values, and the
// sections of the extended and inventory heartbeats as rows of the heartbeat's collector
// table (services; installed software, hardware, kernel modules).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include <rmm_agent_api/collectors.hpp>
#include <rmm_platform_linux/host.hpp>
#include <rmm_platform_linux/service_units.hpp>
#include <rmm_protocol/events.hpp>

namespace rmm_telemetry {

inline constexpr std::size_t kMaxServices = 200;

using rmm_platform_linux::service_units::SystemdUnits;
using rmm_platform_linux::service_units::UnitInfo;

// Loaded and active ".service" units, first 200, unit-file state "unknown" when not given.
// Null client: empty, nothing logged. Blocking (the listing runs a program).
std::vector<rmm_protocol::ServiceState> collect_services_for_heartbeat(SystemdUnits* units);

// The heartbeat's own rows, in this order: services (tier Extended; empty without a
// service-manager client), then software, hardware and drivers (tier Inventory), each with
// `budget`; the package queries are killed at `budget` as well.
rmm_agent_api::HeartbeatCollectors heartbeat_rows(const rmm_platform_linux::HostContext& host,
                                                  std::shared_ptr<SystemdUnits> systemd,
                                                  std::chrono::milliseconds budget);

enum class HeartbeatKind : std::uint8_t { Light, Full, Extended, Inventory };

// The light values of an attempt.
rmm_protocol::HeartbeatLightEvent light_event(std::uint64_t uptime_seconds);

}  // namespace rmm_telemetry
