// AppArmor detection: profile counts and status.
#pragma once

#include <cstdint>
#include <string_view>

#include "rmm_platform_linux/host.hpp"
#include "rmm_platform_linux/records.hpp"

namespace rmm_platform_linux::security::apparmor {

struct AppArmorInfo {
    std::uint32_t total = 0;
    std::uint32_t enforced = 0;
    std::uint32_t complaining = 0;
    records::ApparmorStatus status = records::ApparmorStatus::Absent;
};

// Counts of `aa-status --json` output: its "profiles" member, a map of name to mode or an
// array of objects with a "status"; every entry counts in `total`, modes "enforce" and
// "complain" in their own counts. Nothing when the text does not parse, is not an object,
// or has no "profiles" map or array.
std::optional<AppArmorInfo> parse_aa_status_json(std::string_view text);

// Never fails: "absent" without /sys/module/apparmor; otherwise `aa-status --json`, falling
// back to the securityfs counters.
AppArmorInfo detect_apparmor(const HostContext& ctx);

}  // namespace rmm_platform_linux::security::apparmor
