#include "rmm_platform_linux/metrics_battery.hpp"

#include <algorithm>

#include "text_util.hpp"

namespace rmm_platform_linux::metrics_battery {

using namespace detail;

std::optional<std::string> read_string(const std::filesystem::path& path) {
    auto t = fsread::read_text_opt(path);
    if (!t) return std::nullopt;
    return std::string(trim(*t));
}

std::optional<std::uint32_t> read_u32(const std::filesystem::path& path) {
    auto s = read_string(path);
    return s ? parse_u32(*s) : std::nullopt;
}

std::optional<std::uint64_t> read_u64(const std::filesystem::path& path) {
    auto s = read_string(path);
    return s ? parse_u64(*s) : std::nullopt;
}

tl::expected<std::optional<records::BatteryMetrics>, RmmError> collect_battery(
    const HostContext& ctx) {
    auto dir = ctx.path("/sys/class/power_supply");
    auto entries = fsread::list_dir(dir);
    if (!entries) return std::optional<records::BatteryMetrics>{};
    for (const std::string& name : *entries) {
        if (!starts_with(name, "BAT")) continue;
        auto supply = dir / name;
        auto capacity = read_u32(supply / "capacity");
        if (!capacity) continue;
        records::BatteryMetrics b;
        b.percent = static_cast<std::uint8_t>(std::min<std::uint32_t>(*capacity, 100));
        auto status = read_string(supply / "status");
        b.charging = status && (*status == "Charging" || *status == "Full");
        b.cycle_count = read_u32(supply / "cycle_count").value_or(0);
        auto full = read_u64(supply / "energy_full");
        if (!full) full = read_u64(supply / "charge_full");
        auto design = read_u64(supply / "energy_full_design");
        if (!design) design = read_u64(supply / "charge_full_design");
        if (!design || *design == 0) {
            b.health_percent = 100;
        } else {
            double h = static_cast<double>(full.value_or(0)) / static_cast<double>(*design) * 100.0;
            h = std::clamp(h, 0.0, 100.0);
            b.health_percent = static_cast<std::uint8_t>(h);
        }
        return std::optional<records::BatteryMetrics>(b);
    }
    return std::optional<records::BatteryMetrics>{};
}

}  // namespace rmm_platform_linux::metrics_battery
