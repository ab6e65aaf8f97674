// Process and socket records of the telemetry report.
#pragma once

#include <rmm_common/types/json_fwd.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace rmm_common::types::process_net {

// One row of the top-process list.
struct ProcessTop {
    std::uint32_t pid = 0;
    std::string name;
    float cpu_pct = 0;
    std::uint64_t ram_bytes = 0;
    float ram_pct = 0;
    std::string user;
};

// One socket.
struct Connection {
    std::string proto;
    std::string local_addr;
    std::uint16_t local_port = 0;
    std::string remote_addr;
    std::uint16_t remote_port = 0;
    std::string state;
    std::uint32_t pid = 0;
    std::string process;
    std::uint32_t uid = 0;
};

// The socket table.
struct NetworkSnapshot {
    std::vector<Connection> items;
    bool truncated = false;
    std::uint64_t total = 0;
};

void to_json(JsonTree& j, const ProcessTop& v);
void to_json(JsonTree& j, const Connection& v);
void to_json(JsonTree& j, const NetworkSnapshot& v);

}  // namespace rmm_common::types::process_net
