// The service manager's listing of loaded and active units: the heartbeat reads it, the
// host-administration feature gives it over its service-manager client, and the wiring
// hands the one to the other.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <tl/expected.hpp>

namespace rmm_agent_api {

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

}  // namespace rmm_agent_api
