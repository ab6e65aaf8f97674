#include "rmm_platform_linux/failed_units.hpp"

#include <nlohmann/json.hpp>

#include "text_util.hpp"

namespace rmm_platform_linux::failed_units {

using namespace detail;

void to_json(rmm_common::types::JsonTree& j, const FailedUnitInfo& v) {
    j = nlohmann::json::object();
    j["name"] = v.name;
    j["loadState"] = v.load_state;
    j["activeState"] = v.active_state;
    j["subState"] = v.sub_state;
    j["description"] = v.description;
}

std::vector<FailedUnitInfo> parse_failed_units(std::string_view text) {
    std::vector<FailedUnitInfo> out;
    for (std::string_view line : split_lines(text)) {
        if (out.size() >= kMaxUnits) break;
        auto t = split_ws(line);
        if (!t.empty() && !contains(t[0], ".")) t.erase(t.begin());
        if (t.size() < 4 || !contains(t[0], ".") || t[2] != "failed") continue;
        FailedUnitInfo u;
        u.name = std::string(take_chars(t[0], 256));
        u.load_state = std::string(t[1]);
        u.active_state = std::string(t[2]);
        u.sub_state = std::string(t[3]);
        std::string desc;
        for (std::size_t i = 4; i < t.size(); ++i) {
            if (i > 4) desc.push_back(' ');
            desc.append(t[i]);
        }
        u.description = std::string(take_chars(desc, 200));
        out.push_back(std::move(u));
    }
    return out;
}

std::vector<FailedUnitInfo> collect_failed_units(const HostContext& ctx) {
    auto out = cmd_util::probe_stdout_lossy(
        *ctx.commands,
        cmd_util::Command("systemctl", {"list-units", "--state=failed", "--plain", "--no-legend",
                                        "--full", "--no-pager"}),
        "failed_units.list");
    if (!out) return {};
    return parse_failed_units(*out);
}

}  // namespace rmm_platform_linux::failed_units
