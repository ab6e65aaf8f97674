// The host's battery, when it has one.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include <tl/expected.hpp>

#include "rmm_platform_linux/host.hpp"
#include "rmm_platform_linux/records.hpp"

namespace rmm_platform_linux::metrics_battery {

// The file's content trimmed, or nothing when it cannot be read as text.
std::optional<std::string> read_string(const std::filesystem::path& path);
std::optional<std::uint32_t> read_u32(const std::filesystem::path& path);
std::optional<std::uint64_t> read_u64(const std::filesystem::path& path);

// The first BAT* supply of /sys/class/power_supply with a readable capacity. Never fails.
[[nodiscard]] tl::expected<std::optional<records::BatteryMetrics>, RmmError> collect_battery(
    const HostContext& ctx);

}  // namespace rmm_platform_linux::metrics_battery
