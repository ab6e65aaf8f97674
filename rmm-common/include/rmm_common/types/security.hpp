// Security-posture records of the telemetry report.
#pragma once

#include <rmm_common/types/json_fwd.hpp>
#include <rmm_common/types/linux_extensions.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace rmm_common::types::security {

struct AntivirusState {
    bool installed = false;
    bool enabled = false;
    bool up_to_date = false;
    std::optional<std::string> product_name;          // null when absent
    std::optional<std::string> engine_version;        // null when absent
    std::optional<std::uint32_t> signature_age_days;  // null when absent
    std::optional<std::string> last_scan_time;        // null when absent
    std::optional<bool> real_time_protection;         // null when absent
};

struct FirewallState {
    bool enabled = false;
    std::optional<std::string> product_name;  // null when absent
    std::optional<bool> stealth_mode;         // null when absent
    std::optional<std::string> engine;        // left out when absent
    std::optional<std::uint32_t> rule_count;  // left out when absent
    std::optional<bool> default_deny;         // left out when absent
};

struct EncryptionState {
    bool enabled = false;
    std::optional<std::string> method;  // null when absent
    std::vector<std::string> encrypted_volumes;
};

struct OsLicenseState {
    bool licensed = false;
    std::optional<std::string> edition;  // null when absent
};

// One LUKS device.
struct LuksDeviceInfo {
    std::string mapper_name;
    std::string source_device;
    bool active = false;
    std::optional<std::string> cipher;           // null when absent
    std::optional<std::uint32_t> key_size_bits;  // null when absent
    std::optional<std::uint32_t> version;        // null when absent
};

struct LinuxSecurityExtras {
    linux_extensions::ApparmorStatus apparmor_status = linux_extensions::ApparmorStatus::Absent;
    std::uint32_t apparmor_profiles_total = 0;
    std::uint32_t apparmor_profiles_enforced = 0;
    std::uint32_t apparmor_profiles_complaining = 0;
    linux_extensions::SelinuxStatus selinux_status = linux_extensions::SelinuxStatus::Absent;
    bool cgroup_v2_enabled = false;
    std::optional<std::vector<LuksDeviceInfo>> luks_devices;  // left out when absent
};

// The security posture.
struct SecurityState {
    AntivirusState antivirus;
    FirewallState firewall;
    EncryptionState encryption;
    std::optional<OsLicenseState> os_license;         // null when absent
    std::optional<LinuxSecurityExtras> linux_extras;  // left out when absent
};

void to_json(JsonTree& j, const AntivirusState& v);
void to_json(JsonTree& j, const FirewallState& v);
void to_json(JsonTree& j, const EncryptionState& v);
void to_json(JsonTree& j, const OsLicenseState& v);
void to_json(JsonTree& j, const LuksDeviceInfo& v);
void to_json(JsonTree& j, const LinuxSecurityExtras& v);
void to_json(JsonTree& j, const SecurityState& v);

}  // namespace rmm_common::types::security
