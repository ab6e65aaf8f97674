#include "rmm_patching/linux_engine.hpp"

#include <map>

#include <re2/re2.h>

#include <rmm_base/log.hpp>
#include <rmm_base/text.hpp>

#include "engine_util.hpp"
#include "rmm_patching/linux_apt.hpp"
#include "rmm_patching/linux_cache.hpp"

namespace rmm_patching::linux_engine {

std::atomic<bool> SKIP_NEXT_CACHE_REFRESH{false};

namespace {

using linux_types::AptUpgradable;
using pkgmgr::PatchInfo;
using pkgmgr::PatchInstallResult;
using pkgmgr::PatchSeverity;
using pkgmgr::RmmError;

const RE2& upgradable_re() {
    static const RE2 re(
        R"(^(?P<pkg>[A-Za-z0-9+\-\.]+)(?::(?P<pkg_arch>[A-Za-z0-9]+))?/(?P<suite>\S+)\s+(?P<newv>\S+)\s+(?P<arch>\S+)\s+\[upgradable from:\s+(?P<curv>[^\]]+)\]\s*$)");
    return re;
}

std::vector<std::string> apt_env(const linux_types::EngineConfig& config) {
    return detail::child_env(config, {{"LC_ALL", "C"}, {"DEBIAN_FRONTEND", "noninteractive"}});
}

bool starts_with(std::string_view s, std::string_view p) {
    return s.substr(0, p.size()) == p;
}

}  // namespace

std::vector<AptUpgradable> parse_upgradable(std::string_view output) {
    std::vector<AptUpgradable> out;
    for (auto raw : detail::split_lines(output)) {
        const std::string_view line = rmm_base::text::trim(raw);
        if (line.empty()) continue;
        if (line.size() >= 7 && (starts_with(line, "Listing") || starts_with(line, "WARNING")))
            continue;
        if (line.size() >= 2 &&
            (starts_with(line, "N:") || starts_with(line, "W:") || starts_with(line, "E:")))
            continue;
        AptUpgradable e;
        std::string pkg_arch;
        if (!RE2::FullMatch(re2::StringPiece(line.data(), line.size()), upgradable_re(), &e.pkg,
                            &pkg_arch, &e.suite, &e.newv, &e.arch, &e.curv))
            continue;
        e.curv = std::string(rmm_base::text::trim(e.curv));
        const std::string_view suite = e.suite;
        e.channel = linux_types::classify(suite.substr(0, suite.find(',')));
        out.push_back(std::move(e));
    }
    return out;
}

PatchInfo to_patch_info(const AptUpgradable& e, const std::vector<std::string>& reboot_pkgs) {
    PatchInfo p;
    p.name = e.pkg;
    p.title = e.pkg + " " + e.curv + " \u2192 " + e.newv;
    p.description = "apt channel: " + e.suite + " (" +
                    std::string(linux_types::display_name(e.channel)) + ") \u2014 arch " + e.arch;
    p.size_bytes = 0;
    const std::string_view pkg = e.pkg;
    bool reboot = starts_with(pkg, "linux-") || starts_with(pkg, "libc6") ||
                  starts_with(pkg, "systemd") || starts_with(pkg, "dbus") || pkg == "base-files";
    if (!reboot) {
        const std::string with_arch = e.pkg + ":" + e.arch;
        for (const auto& line : reboot_pkgs)
            if (line == e.pkg || line == with_arch) {
                reboot = true;
                break;
            }
    }
    p.reboot_required = reboot;
    switch (e.channel) {
        case linux_types::AptChannel::Security:
            p.severity = PatchSeverity::High;
            break;
        case linux_types::AptChannel::Updates:
            p.severity = PatchSeverity::Medium;
            break;
        default:
            p.severity = PatchSeverity::Low;
    }
    return p;
}

std::optional<std::string> LinuxPatchEngine::dpkg_version(const std::string& name) const {
    auto out = detail::run("dpkg-query", {"-W", "-f=${Version}", name},
                           detail::child_env(config_, {{"LC_ALL", "C"}}));
    if (!out || !out->status.success()) return std::nullopt;
    const std::string text = rmm_base::text::to_utf8_lossy(out->stdout_bytes);
    const std::string_view t = rmm_base::text::trim(text);
    if (t.empty()) return std::nullopt;
    return std::string(t);
}

std::vector<std::optional<std::string>> LinuxPatchEngine::dpkg_versions(
    const std::vector<std::string>& names) const {
    std::vector<std::optional<std::string>> out;
    out.reserve(names.size());
    for (const auto& n : names) out.push_back(dpkg_version(n));
    return out;
}

tl::expected<std::vector<PatchInfo>, RmmError> LinuxPatchEngine::scan_available() {
    if (!SKIP_NEXT_CACHE_REFRESH.exchange(false)) {
        const std::uint64_t max_age = linux_cache::load_max_age_from_conf(config_.updates_conf);
        const auto verdict =
            linux_cache::evaluate_at(config_.apt_stamp, max_age, config_.time->now());
        if (!std::holds_alternative<linux_cache::Fresh>(verdict))
            (void)linux_cache::run_update(config_.env ? *config_.env
                                                      : rmm_base::process::current_env());
    }
    auto out = detail::run("apt", {"list", "--upgradable"}, apt_env(config_));
    if (!out) return tl::unexpected(detail::spawn_error(out.error()));
    // A failing listing must not read as "no updates".
    if (!out->status.success()) {
        return tl::unexpected(RmmError::command_failed(
            "apt list --upgradable",
            out->status.to_string() + ": " +
                detail::snippet400(rmm_base::text::to_utf8_lossy(out->stderr_bytes))));
    }
    const auto entries = parse_upgradable(rmm_base::text::to_utf8_lossy(out->stdout_bytes));
    const auto reboot = linux_reboot::probe_at(config_.reboot_marker, config_.reboot_pkgs);
    std::vector<PatchInfo> infos;
    infos.reserve(entries.size());
    for (const auto& e : entries) infos.push_back(to_patch_info(e, reboot.pkgs));
    return infos;
}

tl::expected<std::vector<PatchInstallResult>, RmmError> LinuxPatchEngine::install_patches(
    const std::vector<std::string>& names) {
    if (names.empty()) return std::vector<PatchInstallResult>{};
    for (const auto& n : names)
        if (!detail::valid_package_name(n, "+-.:"))
            return tl::unexpected(
                RmmError::command_failed("apt-get install", "Invalid package name: " + n));
    const auto before = dpkg_versions(names);
    std::vector<std::string> args = {"install",
                                     "--only-upgrade",
                                     "--assume-yes",
                                     "--no-install-recommends",
                                     "-o",
                                     "Dpkg::Lock::Timeout=60",
                                     "-o",
                                     "Dpkg::Options::=--force-confdef",
                                     "-o",
                                     "Dpkg::Options::=--force-confold",
                                     "--"};
    args.insert(args.end(), names.begin(), names.end());
    auto out = detail::run("apt-get", std::move(args), apt_env(config_));
    if (!out) return tl::unexpected(detail::spawn_error(out.error()));
    const std::string err = rmm_base::text::to_utf8_lossy(out->stderr_bytes);
    const std::string std_out = rmm_base::text::to_utf8_lossy(out->stdout_bytes);
    const auto after = dpkg_versions(names);
    const auto reboot = linux_reboot::probe_at(config_.reboot_marker, config_.reboot_pkgs);
    const std::int32_t code = detail::exit_code_of(out->status);
    SKIP_NEXT_CACHE_REFRESH.store(true);

    std::vector<PatchInstallResult> results;
    results.reserve(names.size());
    std::optional<std::string> snippet;
    if (!out->status.success()) {
        auto blocker = linux_apt::classify_apt_failure(code, err);
        if (auto* locked = std::get_if<linux_types::DpkgLocked>(&blocker))
            linux_apt::fill_lock_holder(*locked, std_out);
        if (!std::holds_alternative<linux_types::Other>(blocker)) {
            const std::string json = linux_types::to_json(blocker);
            for (const auto& n : names)
                results.push_back(PatchInstallResult{n, json, false, false});
            return results;
        }
        snippet = detail::snippet400(err);
    }
    const auto out_lines = detail::split_lines(std_out);
    for (std::size_t i = 0; i < names.size(); ++i) {
        const std::string& n = names[i];
        const std::string newest_paren = n + " is already the newest version (";
        const std::string newest_dot = n + " is already the newest version.";
        bool newest = false;
        for (auto raw : out_lines) {
            std::string_view l = raw;
            while (!l.empty() && (l.front() == ' ' || l.front() == '\t')) l.remove_prefix(1);
            if (starts_with(l, newest_paren) || l == newest_dot) {
                newest = true;
                break;
            }
        }
        const bool changed = after[i].has_value() && (!before[i] || *before[i] != *after[i]);
        PatchInstallResult r;
        r.name = n;
        r.success = newest || changed;
        r.reboot_required = reboot.required;
        if (!r.reboot_required)
            for (const auto& line : reboot.pkgs)
                if (line == n || starts_with(line, n + ":")) {
                    r.reboot_required = true;
                    break;
                }
        if (!r.success) {
            r.error = snippet ? "No version change for " + n + " (apt exit " +
                                    std::to_string(code) + "): " + *snippet
                              : "No version change detected for " + n;
        }
        results.push_back(std::move(r));
    }
    return results;
}

tl::expected<bool, RmmError> LinuxPatchEngine::pending_reboot() {
    return linux_reboot::probe_at(config_.reboot_marker, config_.reboot_pkgs).required;
}

}  // namespace rmm_patching::linux_engine
