// The service manager's listing of loaded and active units.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "rmm_platform_linux/host.hpp"

namespace rmm_platform_linux::service_units {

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
    [[nodiscard]] virtual tl::expected<std::vector<UnitInfo>, std::string>
    list_loaded_active_units() = 0;
};

// The listing through `systemctl list-units --type=service --state=active --no-legend
// --plain` on the bounded runner (the probe deadline). No systemctl, or no running service
// manager: an empty list. Blocking.
std::shared_ptr<SystemdUnits> systemctl_units(HostContext host);
// The service-manager client of this host: the listing above when the service manager runs
// (its runtime directory exists under the host root), else the error "dbus transport:
// connect system bus: the service manager is not running on this host".
[[nodiscard]] tl::expected<std::shared_ptr<SystemdUnits>, std::string> connect_service_manager(
    const HostContext& host);
// Rows of that listing ("name load active sub description").
std::vector<UnitInfo> parse_unit_listing(std::string_view text);

}  // namespace rmm_platform_linux::service_units
