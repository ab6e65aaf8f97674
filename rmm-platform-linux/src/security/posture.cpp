#include <rmm_base/log.hpp>

#include "rmm_platform_linux/security/posture.hpp"
#include "rmm_platform_linux/security_apparmor.hpp"

namespace rmm_platform_linux::security {

namespace {

constexpr std::string_view kTarget = "rmm_platform_linux::security";

rmm_common::types::security::FirewallState to_record(const firewall::FirewallState& fw) {
    rmm_common::types::security::FirewallState s;
    s.enabled = fw.enabled;
    s.product_name = fw.product_name;
    s.stealth_mode = fw.stealth_mode;
    s.engine = fw.engine;
    s.rule_count = fw.rule_count;
    s.default_deny = fw.default_deny;
    return s;
}

}  // namespace

LinuxSecurityCollector::LinuxSecurityCollector(
    HostContext ctx, std::shared_ptr<rmm_agent_api::FirewallRunner> firewall)
    : ctx_(std::move(ctx)),
      firewall_(firewall ? std::move(firewall) : firewall::system_firewall_runner()) {}

tl::expected<SecurityState, RmmError> LinuxSecurityCollector::collect_state() const {
    SecurityState state;
    state.antivirus = av::detect_av(ctx_);
    state.firewall = to_record(firewall::detect_firewall(*firewall_));

    rmm_common::types::security::LinuxSecurityExtras extras;
    const auto aa = apparmor::detect_apparmor(ctx_);
    extras.apparmor_status = aa.status;
    extras.apparmor_profiles_total = aa.total;
    extras.apparmor_profiles_enforced = aa.enforced;
    extras.apparmor_profiles_complaining = aa.complaining;
    extras.selinux_status = selinux::detect_status(ctx_);
    extras.cgroup_v2_enabled = fsread::exists(ctx_.path("/sys/fs/cgroup/cgroup.controllers"));

    auto devices = luks::parse_crypttab(ctx_.path("/etc/crypttab"));
    if (!devices) {
        rmm_base::log::warn(
            kTarget, "",
            {{"event", "security.luks.detect_failed"}, {"error", devices.error().to_string()}});
    } else {
        bool any_active = false;
        for (auto& d : *devices) {
            luks::enrich_device(ctx_, d);
            any_active = any_active || d.active;
        }
        if (!devices->empty()) {
            state.encryption.enabled = any_active;
            state.encryption.method = "luks";
            for (const auto& d : *devices)
                state.encryption.encrypted_volumes.push_back(d.mapper_name);
        }
        extras.luks_devices = std::move(*devices);
    }
    state.linux_extras = std::move(extras);
    state.os_license = std::nullopt;
    return state;
}

}  // namespace rmm_platform_linux::security
