// What the light, full, extended and inventory heartbeats carry, and the collectors that
// produce the services, software, drivers and firewall parts.
#pragma once

#include "veltrane_agent_server/nats_pipeline/inventory.hpp"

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
inline constexpr std::size_t kMaxSoftware = 1500;
inline constexpr std::size_t kMaxDrivers = 256;

// One unit of the service manager's listing.
struct UnitInfo {
    std::string name;
    std::string description;
    std::string active_state;
    std::optional<std::string> unit_file_state;
};

// The service manager's unit listing: loaded and active units, in listing order.
class SystemdUnits {
public:
    virtual ~SystemdUnits() = default;
    virtual tl::expected<std::vector<UnitInfo>, std::string> list_loaded_active_units() = 0;
};

// The listing through `systemctl list-units --type=service --state=active --no-legend
// --plain` on the bounded runner. No systemctl, or no running service manager: an empty
// list. Blocking.
std::shared_ptr<SystemdUnits> systemctl_units(HostSources host);
// Rows of that listing ("name load active sub description").
std::vector<UnitInfo> parse_unit_listing(std::string_view text);

// Loaded and active ".service" units, first 200, unit-file state "unknown" when not given.
// Null client: empty, nothing logged. Blocking (the listing runs a program).
std::vector<rmm_protocol::ServiceState> collect_services_for_heartbeat(SystemdUnits* units);

// The dpkg listing lines (name, version, maintainer, installed KiB), appended to `out` until
// it holds `cap` entries.
void append_dpkg_rows(std::string_view text, std::vector<rmm_protocol::SoftwareEntry>& out, std::size_t cap);

struct SoftwareSources {
    HostSources host;
    // Deadline of each package-manager query: the heartbeat attempt's own limit, so a query
    // the attempt no longer waits for is killed rather than left running.
    std::chrono::milliseconds deadline{10'000};
};
// dpkg rows, then rpm rows while there is room; at most 1500. Blocking.
std::vector<rmm_protocol::SoftwareEntry> collect_installed_software(const SoftwareSources& src);

// Module names of a /proc/modules text, at most 256.
std::vector<rmm_protocol::DriverInfo> parse_proc_modules(std::string_view text);
// /proc/modules under the host root; unreadable: empty (warning logged). Blocking.
std::vector<rmm_protocol::DriverInfo> collect_drivers(const HostSources& host);

// The firewall snapshot of the extended heartbeat; nothing when no snapshot could be taken.
// Blocking. Until a firewall reader is wired in, the default hook takes none.
using FirewallSnapshotHook = std::function<std::optional<rmm_protocol::FirewallSnapshotPayload>()>;
FirewallSnapshotHook no_firewall_snapshot();

enum class HeartbeatKind : std::uint8_t { Light, Full, Extended, Inventory };

// The light values of an attempt.
rmm_protocol::HeartbeatLightEvent light_event(std::uint64_t uptime_seconds);

}  // namespace veltrane_agent_server::nats_pipeline
