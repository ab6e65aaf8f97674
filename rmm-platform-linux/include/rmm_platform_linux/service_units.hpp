// The service manager's listing of loaded and active units: the interface the heartbeat
// uses; the wiring hands it the service-manager client of the host-administration feature.
// The interface lives with the other interfaces; these are its names here.
#pragma once

#include <rmm_agent_api/service_units.hpp>

namespace rmm_platform_linux::service_units {

using rmm_agent_api::SystemdUnits;
using rmm_agent_api::UnitInfo;

}  // namespace rmm_platform_linux::service_units
