#include "../text_util.hpp"
#include "probe_run.hpp"
#include "rmm_platform_linux/security/posture.hpp"

namespace rmm_platform_linux::security::selinux {

using namespace rmm_platform_linux::detail;

records::SelinuxStatus parse_getenforce(std::string_view text) {
    const std::string mode = to_lower(trim(text));
    if (mode == "enforcing") return records::SelinuxStatus::Enforcing;
    if (mode == "permissive") return records::SelinuxStatus::Permissive;
    if (mode == "disabled") return records::SelinuxStatus::Disabled;
    return records::SelinuxStatus::Absent;
}

records::SelinuxStatus detect_status(const HostContext& ctx) {
    if (!fsread::exists(ctx.path("/usr/sbin/getenforce")) &&
        !fsread::exists(ctx.path("/sbin/getenforce")))
        return records::SelinuxStatus::Absent;
    auto out = security::detail::run_probe(ctx, cmd_util::Command("getenforce"));
    if (!out || !out->status.success()) return records::SelinuxStatus::Absent;
    return parse_getenforce(utf8_lossy(out->stdout_bytes));
}

}  // namespace rmm_platform_linux::security::selinux
