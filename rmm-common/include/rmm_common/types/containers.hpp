// Container records of the telemetry report.
#pragma once

#include <rmm_common/types/json_fwd.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace rmm_common::types::containers {

// One container.
struct ContainerInfo {
    std::string id;
    std::string name;
    std::string image;
    std::string state;
    std::string status;
    std::string health;
    std::string created;
    std::string ports;
    float cpu_pct = 0;
    std::uint64_t mem_bytes = 0;
    std::uint64_t mem_limit_bytes = 0;
    std::string runtime;
};

// One runtime's container list.
struct ContainerSnapshot {
    std::vector<ContainerInfo> items;
    std::string runtime;
    bool stats_available = false;
};

void to_json(JsonTree& j, const ContainerInfo& v);
void to_json(JsonTree& j, const ContainerSnapshot& v);

}  // namespace rmm_common::types::containers
