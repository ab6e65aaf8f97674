#include "rmm_platform_linux/security_apparmor.hpp"
#include <rmm_base/json.hpp>

#include <nlohmann/json.hpp>

#include "text_util.hpp"

namespace rmm_platform_linux::security::apparmor {

using namespace detail;

namespace {
AppArmorInfo finish(std::uint32_t total, std::uint32_t enforced, std::uint32_t complaining) {
    AppArmorInfo info;
    info.enforced = enforced;
    info.complaining = complaining;
    info.total = total;
    if (info.total == 0)
        info.status = records::ApparmorStatus::Absent;
    else if (complaining > 0)
        info.status = records::ApparmorStatus::Complain;
    else if (enforced > 0)
        info.status = records::ApparmorStatus::Enforcing;
    else
        info.status = records::ApparmorStatus::Loaded;
    return info;
}
}  // namespace

std::optional<AppArmorInfo> parse_aa_status_json(std::string_view text) {
    nlohmann::json doc = rmm_base::json::parse_bounded(text).value_or(
        nlohmann::json(nlohmann::json::value_t::discarded));
    if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
    auto profiles = doc.find("profiles");
    if (profiles == doc.end()) return std::nullopt;
    std::uint32_t total = 0, enforced = 0, complaining = 0;
    auto count_mode = [&](const nlohmann::json& mode) {
        if (!mode.is_string()) return;
        if (mode.get_ref<const std::string&>() == "enforce")
            ++enforced;
        else if (mode.get_ref<const std::string&>() == "complain")
            ++complaining;
    };
    if (profiles->is_object()) {
        for (const auto& [name, mode] : profiles->items()) count_mode(mode);
    } else if (profiles->is_array()) {
        for (const auto& entry : *profiles)
            if (entry.is_object())
                if (auto status = entry.find("status"); status != entry.end()) count_mode(*status);
    } else {
        return std::nullopt;
    }
    total = static_cast<std::uint32_t>(profiles->size());
    return finish(total, enforced, complaining);
}

AppArmorInfo detect_apparmor(const HostContext& ctx) {
    if (!fsread::exists(ctx.path("/sys/module/apparmor"))) return {};
    auto out = ctx.commands->run(cmd_util::Command("aa-status", {"--json"}), cmd_util::kProbeCap,
                                 cmd_util::kSmallErrCap, cmd_util::kDeadline);
    if (out && out->status.success())
        if (auto info = parse_aa_status_json(utf8_lossy(out->stdout_bytes))) return *info;
    auto count = [&](std::string_view p) {
        auto t = fsread::read_text_opt(ctx.path(p));
        return t ? parse_u32(trim(*t)).value_or(0) : 0u;
    };
    const std::uint32_t enforced = count("/sys/kernel/security/apparmor/profiles_enforced");
    const std::uint32_t complaining = count("/sys/kernel/security/apparmor/profiles_complain");
    return finish(enforced + complaining, enforced, complaining);
}

}  // namespace rmm_platform_linux::security::apparmor
