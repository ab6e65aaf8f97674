// Installed-software record of the telemetry report.
#pragma once

#include <rmm_common/types/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace rmm_common::types::software {

// One installed package.
struct SoftwareEntry {
    std::string name;
    std::string version;
    std::optional<std::string> publisher;     // null when absent
    std::optional<std::string> install_date;  // null when absent
    std::optional<std::uint64_t> size_bytes;  // null when absent
};

void to_json(JsonTree& j, const SoftwareEntry& v);

}  // namespace rmm_common::types::software
