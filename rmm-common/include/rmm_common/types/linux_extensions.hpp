// Linux security-module states and the Linux part of the telemetry snapshot.
#pragma once

#include <rmm_common/types/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rmm_common::types::linux_extensions {

enum class SelinuxStatus { Absent, Permissive, Enforcing, Disabled };
enum class ApparmorStatus { Absent, Loaded, Enforcing, Complain };

// "absent", "permissive", "enforcing", "disabled".
std::string_view to_string(SelinuxStatus s) noexcept;
// "absent", "loaded", "enforcing", "complain".
std::string_view to_string(ApparmorStatus s) noexcept;

// One snap or Flatpak application.
struct LinuxPackage {
    std::string name;
    std::string version;
    std::string channel;
    bool operator==(const LinuxPackage&) const = default;
};

struct LinuxTelemetryExtensions {
    std::string kernel_release;
    std::string os_id;
    std::string os_version_id;
    std::string os_pretty_name;
    std::string arch;
    std::string init_system;
    std::optional<std::string> init_version;
    ApparmorStatus apparmor_status = ApparmorStatus::Absent;
    std::uint32_t apparmor_profiles_total = 0;
    std::uint32_t apparmor_profiles_enforced = 0;
    std::uint32_t apparmor_profiles_complaining = 0;
    SelinuxStatus selinux_status = SelinuxStatus::Absent;
    bool cgroup_v2_enabled = false;
    bool reboot_required = false;
    std::vector<std::string> reboot_required_packages;
    std::vector<LinuxPackage> snap_packages;
    std::vector<LinuxPackage> flatpak_packages;
    std::string apt_sources_fingerprint;
    std::optional<std::string> firewall_default_policy;
};

void to_json(JsonTree& j, SelinuxStatus v);
void to_json(JsonTree& j, ApparmorStatus v);

}  // namespace rmm_common::types::linux_extensions
