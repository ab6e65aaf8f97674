// Temperature readings of the hardware-monitoring chips.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "rmm_platform_linux/host.hpp"

namespace rmm_platform_linux::metrics_sensors {

// ("chip:sensor", whole degrees Celsius), in discovery order.
using Temperatures = std::vector<std::pair<std::string, std::int16_t>>;

// Readings of `hwmon_dir` (a host path such as "/sys/class/hwmon"); when the directory
// exists but yields no reading, the `sensors -u` output instead. Never fails.
[[nodiscard]] tl::expected<Temperatures, RmmError> collect_temperatures(const HostContext& ctx,
                                                                        std::string_view hwmon_dir);

// Temperature readings ("temp*_input") of `sensors -u` output; fans and voltages are left out.
Temperatures parse_sensors_output(std::string_view text);

struct ChosenTemperatures {
    std::optional<std::int16_t> cpu;
    std::optional<std::int16_t> gpu;
};
// CPU: first label containing "cpu" or "core"; GPU: first containing "gpu", "amdgpu" or
// "nouveau" (labels compared in lower case).
ChosenTemperatures choose_temperatures(const Temperatures& list);

}  // namespace rmm_platform_linux::metrics_sensors
