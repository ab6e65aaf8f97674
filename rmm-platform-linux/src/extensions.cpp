#include "rmm_platform_linux/extensions.hpp"

#include <sys/utsname.h>

#include <algorithm>

#include <rmm_base/crypto.hpp>
#include <rmm_base/text.hpp>

#include "rmm_platform_linux/osrelease.hpp"
#include "rmm_platform_linux/security_apparmor.hpp"
#include "rmm_platform_linux/software.hpp"
#include "text_util.hpp"

namespace rmm_platform_linux::extensions {

using namespace detail;
using cmd_util::Command;

std::optional<std::string> init_version_of(std::string_view output) {
    auto lines = split_lines(output);
    if (lines.empty()) return std::nullopt;
    auto t = split_ws(lines[0]);
    if (t.size() < 2) return std::nullopt;
    return std::string(t[1]);
}

std::optional<std::string> ufw_policy_of(std::string_view output) {
    if (!contains(output, "Status: active")) return std::nullopt;
    for (std::string_view line : split_lines(output)) {
        std::string lower = to_lower(line);
        if (!starts_with(lower, "default:")) continue;
        auto pieces = split_char(lower, ':');
        std::string piece = to_lower(trim(pieces.size() > 1 ? pieces[1] : std::string_view{}));
        auto words = split_ws(piece);
        if (!words.empty() && !words[0].empty()) return std::string(words[0]);
    }
    return std::nullopt;
}

std::optional<std::string> firewalld_policy_of(std::string_view output) {
    std::string zone = to_lower(trim(output));
    if (zone.empty()) return std::nullopt;
    return zone == "trusted" ? "allow" : "deny";
}

std::optional<std::string> nft_policy_of(std::string_view output) {
    std::string lower = to_lower(output);
    if (contains(lower, "\"policy\":\"drop\"") || contains(lower, "\"policy\": \"drop\""))
        return "deny";
    if (contains(lower, "\"policy\":\"accept\"") || contains(lower, "\"policy\": \"accept\""))
        return "allow";
    return std::nullopt;
}

std::optional<std::string> iptables_policy_of(std::string_view output) {
    for (std::string_view line : split_lines(output)) {
        if (line.size() < 11 || !starts_with(line, "Chain INPUT")) continue;
        if (contains(line, "policy DROP")) return "deny";
        if (contains(line, "policy ACCEPT")) return "allow";
        if (contains(line, "policy REJECT")) return "reject";
        return std::nullopt;
    }
    return std::nullopt;
}

records::SelinuxStatus selinux_status_of(std::string_view output) {
    std::string_view s = trim(output);
    if (s == "Enforcing") return records::SelinuxStatus::Enforcing;
    if (s == "Permissive") return records::SelinuxStatus::Permissive;
    if (s == "Disabled") return records::SelinuxStatus::Disabled;
    return records::SelinuxStatus::Absent;
}

std::string hash_apt_sources(const HostContext& ctx) {
    rmm_base::crypto::Sha256 digest;
    if (auto main = fsread::read_bytes(ctx.path("/etc/apt/sources.list"))) digest.update(*main);
    auto dir = ctx.path("/etc/apt/sources.list.d");
    if (auto entries = fsread::list_dir(dir)) {
        std::vector<std::string> names;
        for (const auto& name : *entries) {
            std::error_code ec;
            if (std::filesystem::is_regular_file(dir / name, ec)) names.push_back(name);
        }
        std::sort(names.begin(), names.end());
        for (const auto& name : names)
            if (auto bytes = fsread::read_bytes(dir / name)) digest.update(*bytes);
    }
    auto d = digest.finish();
    std::string hex = rmm_base::text::hex_encode(
        std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
    return hex.substr(0, 16);
}

std::string machine_arch() {
    struct utsname u {};
    if (::uname(&u) != 0) return {};
    return u.machine;
}

tl::expected<records::LinuxTelemetryExtensions, RmmError> LinuxExtensionsCollector::collect()
    const {
    records::LinuxTelemetryExtensions x;
    auto& src = *ctx_.commands;
    auto plain = [&](std::string program, std::vector<std::string> args) {
        return cmd_util::run_plain(src, Command(std::move(program), std::move(args)));
    };

    // 1. Kernel release.
    if (auto t = fsread::read_text_opt(ctx_.path("/proc/sys/kernel/osrelease")))
        x.kernel_release = std::string(trim(*t));
    // 2. Distribution.
    if (auto os = osrelease::read(ctx_.root)) {
        x.os_id = os->id.value_or("");
        x.os_version_id = os->version_id.value_or("");
        x.os_pretty_name = os->pretty_name.value_or("");
    }
    // 3. Init system.
    if (auto comm = fsread::read_text_opt(ctx_.path("/proc/1/comm"))) {
        std::string name(trim(*comm));
        if (name == "systemd") {
            x.init_system = "systemd";
            // The exit status is not looked at; the output must be valid UTF-8.
            auto out = src.run(Command("systemctl", {"--version"}), cmd_util::kProbeCap,
                               cmd_util::kSmallErrCap, cmd_util::kDeadline);
            if (out && is_valid_utf8(out->stdout_bytes))
                x.init_version = init_version_of(out->stdout_bytes);
        } else {
            x.init_system = name;
        }
    } else {
        x.init_system = "other";
    }
    // 4. AppArmor status.
    if (!fsread::exists(ctx_.path("/sys/kernel/security/apparmor"))) {
        x.apparmor_status = records::ApparmorStatus::Absent;
    } else {
        auto nonzero = [](const std::optional<std::string>& out) {
            if (!out) return false;
            auto v = parse_u32(trim(*out));
            return v && *v != 0;
        };
        if (nonzero(plain("aa-status", {"--complaining"})))
            x.apparmor_status = records::ApparmorStatus::Complain;
        else if (nonzero(plain("aa-status", {"--enforced"})))
            x.apparmor_status = records::ApparmorStatus::Enforcing;
        else
            x.apparmor_status = records::ApparmorStatus::Loaded;
    }
    // 5. SELinux status.
    if (!fsread::exists(ctx_.path("/etc/selinux")) &&
        !fsread::exists(ctx_.path("/sys/fs/selinux"))) {
        x.selinux_status = records::SelinuxStatus::Absent;
    } else {
        auto out = plain("getenforce", {});
        x.selinux_status = out ? selinux_status_of(*out) : records::SelinuxStatus::Absent;
    }
    // 6-8. Control groups, pending reboot.
    x.cgroup_v2_enabled = fsread::exists(ctx_.path("/sys/fs/cgroup/cgroup.controllers"));
    x.reboot_required = fsread::exists(ctx_.path("/var/run/reboot-required")) ||
                        fsread::exists(ctx_.path("/run/reboot-required"));
    std::optional<std::string> pkgs;
    if (fsread::exists(ctx_.path("/var/run/reboot-required.pkgs")))
        pkgs = fsread::read_text_opt(ctx_.path("/var/run/reboot-required.pkgs")).value_or("");
    else if (fsread::exists(ctx_.path("/run/reboot-required.pkgs")))
        pkgs = fsread::read_text_opt(ctx_.path("/run/reboot-required.pkgs")).value_or("");
    if (pkgs)
        for (std::string_view line : split_lines(*pkgs))
            if (auto t = trim(line); !t.empty()) x.reboot_required_packages.emplace_back(t);
    // 9-10. Snaps and Flatpaks.
    {
        auto c = software::snap_command();
        if (auto out = software::run_cmd(src, c.program, c.args))
            x.snap_packages = software::parse_snap_list(*out);
    }
    {
        auto c = software::flatpak_command();
        if (auto out = software::run_cmd(src, c.program, c.args))
            x.flatpak_packages = software::parse_flatpak_list(*out);
    }
    // 11. apt sources fingerprint.
    x.apt_sources_fingerprint = hash_apt_sources(ctx_);
    // 12. AppArmor profile counts.
    auto aa = security::apparmor::detect_apparmor(ctx_);
    x.apparmor_profiles_total = aa.total;
    x.apparmor_profiles_enforced = aa.enforced;
    x.apparmor_profiles_complaining = aa.complaining;
    // 13. Firewall default policy: the first tool that decides (iptables, when it runs, does).
    const auto firewall_policy = [&]() -> std::optional<std::string> {
        if (auto out = plain("ufw", {"status", "verbose"})) {
            if (auto policy = ufw_policy_of(*out)) return policy;
        }
        if (auto fw = plain("firewall-cmd", {"--get-default-zone"})) {
            if (auto policy = firewalld_policy_of(*fw)) return policy;
        }
        if (auto nft = plain("nft", {"-j", "list", "ruleset"})) {
            if (auto policy = nft_policy_of(*nft)) return policy;
        }
        if (auto ipt = plain("iptables", {"-L", "INPUT", "-n"})) return iptables_policy_of(*ipt);
        return std::nullopt;
    };
    x.firewall_default_policy = firewall_policy();
    // 14. Architecture: the host's machine name.
    x.arch = machine_arch();
    return x;
}

}  // namespace rmm_platform_linux::extensions
