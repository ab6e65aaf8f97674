// Hosts-file and route records of the telemetry report.
#pragma once

#include <rmm_common/types/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace rmm_common::types::telemetry {

// One line of the hosts file.
struct HostsEntry {
    std::string ip;
    std::vector<std::string> hostnames;
};

// One route.
struct RouteEntry {
    std::string destination;
    std::string gateway;
    std::string iface;
    std::optional<std::int64_t> metric;  // left out when absent
};

void to_json(JsonTree& j, const HostsEntry& v);
void to_json(JsonTree& j, const RouteEntry& v);

}  // namespace rmm_common::types::telemetry
