// What the telemetry report says of the host it runs on, beside the metrics snapshot: its
// name, operating-system version, uptime and load. The defaults are what the report carries
// when the host tells nothing.
#pragma once

#include <cstdint>
#include <string>

namespace rmm_common::types::telemetry {

struct ReportHostFacts {
    std::string hostname = "unknown";
    std::string os_version = "unknown";
    std::uint64_t uptime_seconds = 0;
    double load_average = 0.0;
};

}  // namespace rmm_common::types::telemetry
