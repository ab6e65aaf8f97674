#include "rmm_platform_linux/metrics_sensors.hpp"

#include <algorithm>
#include <cmath>

#include "text_util.hpp"

namespace rmm_platform_linux::metrics_sensors {

using namespace detail;

tl::expected<Temperatures, RmmError> collect_temperatures(const HostContext& ctx,
                                                          std::string_view hwmon_dir) {
    Temperatures out;
    auto dir = ctx.path(hwmon_dir);
    auto chips = fsread::list_dir(dir);
    if (!chips) return out;
    for (const std::string& chip : *chips) {
        auto chip_dir = dir / chip;
        std::string chip_name = "hwmon";
        if (auto n = fsread::read_text_opt(chip_dir / "name")) chip_name = std::string(trim(*n));
        auto files = fsread::list_dir(chip_dir);
        if (!files) continue;
        for (const std::string& file : *files) {
            if (!starts_with(file, "temp") || !ends_with(file, "_input")) continue;
            auto text = fsread::read_text_opt(chip_dir / file);
            if (!text) continue;
            auto milli = parse_i32(trim(*text));
            if (!milli) continue;
            int celsius = std::clamp(*milli / 1000, -128, 127);
            std::string stem = file.substr(0, file.size() - 6);
            std::string label = stem;
            if (auto l = fsread::read_text_opt(chip_dir / (stem + "_label")))
                label = std::string(trim(*l));
            out.emplace_back(chip_name + ":" + label, static_cast<std::int16_t>(celsius));
        }
    }
    if (!out.empty()) return out;

    auto text = cmd_util::probe_stdout_lossy(*ctx.commands, cmd_util::Command("sensors", {"-u"}),
                                             "sensors-u");
    if (!text) return out;
    return parse_sensors_output(*text);
}

Temperatures parse_sensors_output(std::string_view text) {
    Temperatures out;
    std::string chip = "sensors";
    std::string feature = "temp";
    for (std::string_view raw : split_lines(text)) {
        std::string_view line = trim(raw);
        if (line.empty()) continue;
        if (raw.front() != ' ' && !contains(raw, ":")) {
            chip = std::string(line);
            continue;
        }
        if (ends_with(line, ":") && !contains(line, "_")) {
            std::string_view f = line;
            while (!f.empty() && f.back() == ':') f.remove_suffix(1);
            feature = std::string(f);
            continue;
        }
        std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        std::string_view key = line.substr(0, colon);
        // Only temperature inputs: a fan speed or a voltage is never a temperature.
        if (key.size() < 6 || !ends_with(key, "_input") || !starts_with(key, "temp")) continue;
        auto value = parse_f32(trim(line.substr(colon + 1)));
        if (!value || std::isnan(*value)) continue;
        float r = std::round(*value);
        r = std::clamp(r, -32768.0f, 32767.0f);
        out.emplace_back(chip + ":" + feature, static_cast<std::int16_t>(r));
    }
    return out;
}

ChosenTemperatures choose_temperatures(const Temperatures& list) {
    ChosenTemperatures c;
    for (const auto& [label, value] : list) {
        std::string l = to_lower(label);
        if (!c.cpu && (contains(l, "cpu") || contains(l, "core"))) c.cpu = value;
        if (!c.gpu && (contains(l, "gpu") || contains(l, "amdgpu") || contains(l, "nouveau")))
            c.gpu = value;
    }
    return c;
}

}  // namespace rmm_platform_linux::metrics_sensors
