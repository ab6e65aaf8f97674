// Linux-specific facts: kernel, distribution, init system, AppArmor and SELinux, control
// groups, pending reboot, snaps and Flatpaks, the apt sources fingerprint, firewall policy.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "rmm_platform_linux/host.hpp"
#include "rmm_platform_linux/records.hpp"

namespace rmm_platform_linux::extensions {

// Decisions on program output, each taking what the program printed on success.
std::optional<std::string> init_version_of(std::string_view systemctl_version_output);
std::optional<std::string> ufw_policy_of(std::string_view ufw_status_output);
std::optional<std::string> firewalld_policy_of(std::string_view default_zone_output);
std::optional<std::string> nft_policy_of(std::string_view nft_json_output);
std::optional<std::string> iptables_policy_of(std::string_view iptables_output);
records::SelinuxStatus selinux_status_of(std::string_view getenforce_output);

// First 16 hex digits of SHA-256 over /etc/apt/sources.list and the regular files of
// /etc/apt/sources.list.d in name order.
std::string hash_apt_sources(const HostContext& ctx);

// The host's machine name (uname), such as "x86_64" or "aarch64".
std::string machine_arch();

class LinuxExtensionsCollector {
  public:
    explicit LinuxExtensionsCollector(HostContext ctx = {}) : ctx_(std::move(ctx)) {}
    // Never produces an error: every probe has its default.
    [[nodiscard]] tl::expected<records::LinuxTelemetryExtensions, RmmError> collect() const;

  private:
    HostContext ctx_;
};

}  // namespace rmm_platform_linux::extensions
