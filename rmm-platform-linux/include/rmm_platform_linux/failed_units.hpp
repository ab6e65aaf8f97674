// The systemd units in the failed state.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <rmm_common/types/json_fwd.hpp>

#include "rmm_platform_linux/host.hpp"

namespace rmm_platform_linux::failed_units {

// One failed unit; JSON keys name, loadState, activeState, subState, description.
struct FailedUnitInfo {
    std::string name;  // at most 256 characters
    std::string load_state;
    std::string active_state;
    std::string sub_state;
    std::string description;  // at most 200 characters
    bool operator==(const FailedUnitInfo&) const = default;
};

void to_json(rmm_common::types::JsonTree& j, const FailedUnitInfo& v);

inline constexpr std::size_t kMaxUnits = 100;

// At most 100 units of `systemctl list-units --state=failed` output.
std::vector<FailedUnitInfo> parse_failed_units(std::string_view text);
// Never fails: no systemctl, a failed run or a non-zero exit gives an empty list.
std::vector<FailedUnitInfo> collect_failed_units(const HostContext& ctx);

}  // namespace rmm_platform_linux::failed_units
