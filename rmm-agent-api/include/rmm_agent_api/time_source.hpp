// The agent's clock as features name it: wall time for timestamps, expiry, de-duplication,
// cool-downs and schedules; monotonic time for durations and deadlines. Production uses
// `system_time()`; tests drive a `ManualClock`. The class lives in the kit so that the kit's own
// helpers can take it too.
#pragma once

#include <rmm_base/time_source.hpp>

namespace rmm_agent_api {

using TimeSource = rmm_base::TimeSource;
using ManualClock = rmm_base::ManualClock;
using rmm_base::system_time;

}  // namespace rmm_agent_api
