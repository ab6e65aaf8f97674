// The service manager's listing of loaded and active units: the interface the heartbeat
// uses; the wiring hands it the service-manager client of the host-administration feature.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <tl/expected.hpp>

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

}  // namespace rmm_platform_linux::service_units
