#include "rmm_patching/linux_dnf.hpp"

#include <sys/stat.h>

#include <rmm_base/log.hpp>
#include <rmm_base/text.hpp>

#include "engine_util.hpp"

namespace rmm_patching::linux_dnf {

namespace {
using pkgmgr::PatchInfo;
using pkgmgr::PatchInstallResult;
using pkgmgr::PatchSeverity;
using pkgmgr::RmmError;
namespace log = rmm_base::log;
constexpr std::string_view kTarget = "rmm_patching::linux_dnf";

bool known_arch(std::string_view a) {
    for (std::string_view k :
         {"src", "i686", "i386", "s390x", "x86_64", "noarch", "aarch64", "armv7hl", "ppc64le"})
        if (a == k) return true;
    return false;
}
bool starts_with(std::string_view s, std::string_view p) {
    return s.substr(0, p.size()) == p;
}
}  // namespace

std::vector<DnfUpdate> parse_check_update(std::string_view output) {
    std::vector<DnfUpdate> out;
    for (auto raw : detail::split_lines(output)) {
        const std::string_view line = rmm_base::text::trim(raw);
        if (line.empty()) continue;
        if (starts_with(line, "Obsoleting Packages")) break;
        if (starts_with(line, "Last metadata expiration") || starts_with(line, "Security:"))
            continue;
        const auto f = detail::split_ws(line);
        if (f.size() < 3) continue;
        const std::size_t dot = f[0].rfind('.');
        if (dot == std::string_view::npos || dot == 0) continue;
        const std::string_view arch = f[0].substr(dot + 1);
        if (!known_arch(arch)) continue;
        out.push_back(DnfUpdate{std::string(f[0].substr(0, dot)), std::string(arch),
                                std::string(f[1]), std::string(f[2])});
    }
    return out;
}

std::vector<DnfSecurityEntry> parse_updateinfo_security(std::string_view output) {
    std::vector<DnfSecurityEntry> out;
    for (auto line : detail::split_lines(output)) {
        const auto f = detail::split_ws(line);
        if (f.size() < 3) continue;
        if (rmm_base::text::to_lower_ascii(f[1]).find("sec") == std::string::npos) continue;
        const std::string_view sev = f[1].substr(0, f[1].find('/'));
        PatchSeverity s = PatchSeverity::High;
        if (!sev.empty() && rmm_base::text::to_lower_ascii(sev) != "security") {
            // "Important/Sec." and the like: the advisory's own word.
            s = pkgmgr::severity_from_advisory(sev);
        }
        out.push_back(DnfSecurityEntry{std::string(f[2]), s});
    }
    return out;
}

std::optional<PatchSeverity> severity_for(std::string_view name,
                                          const std::vector<DnfSecurityEntry>& entries) {
    const std::string prefix = std::string(name) + "-";
    std::optional<PatchSeverity> best;
    for (const auto& e : entries) {
        if (e.package.size() <= prefix.size() || !starts_with(e.package, prefix)) continue;
        const char c = e.package[prefix.size()];
        if (c < '0' || c > '9') continue;
        if (!best || static_cast<int>(e.severity) < static_cast<int>(*best)) best = e.severity;
    }
    return best;
}

PatchInfo to_patch_info(const DnfUpdate& u, const std::vector<DnfSecurityEntry>& entries,
                        bool needs_reboot) {
    PatchInfo p;
    p.name = u.name;
    p.title = u.name + " \u2192 " + u.version;
    p.description = "dnf repo: " + u.repo + " \u2014 arch " + u.arch;
    p.size_bytes = 0;
    p.reboot_required = needs_reboot && pkgmgr::rpm_reboot_heuristic(u.name);
    p.severity = severity_for(u.name, entries).value_or(PatchSeverity::Medium);
    return p;
}

std::string truncate_snippet(std::string_view text) {
    return detail::snippet400(text);
}

std::string DnfPatchEngine::tool() const {
    struct stat st {};
    return ::stat(config_.dnf_path.c_str(), &st) == 0 ? "dnf" : "yum";
}

std::optional<std::string> DnfPatchEngine::rpm_version(const std::string& name) const {
    return detail::rpm_version(config_, name);
}

bool DnfPatchEngine::needs_restarting() const {
    auto out = detail::run(tool(), {"needs-restarting", "-r"},
                           detail::child_env(config_, {{"LC_ALL", "C"}}));
    if (!out) return false;
    // Without the plugin dnf exits 1 too, saying "No such command": that is no reboot.
    return out->status.code == 1 && out->stderr_bytes.find("No such command") == std::string::npos;
}

tl::expected<std::vector<PatchInfo>, RmmError> DnfPatchEngine::scan_available() {
    const std::string t = tool();
    const auto env = detail::child_env(config_, {{"LC_ALL", "C"}});
    auto out = detail::run(t, {"-q", "check-update"}, env);
    if (!out) return tl::unexpected(detail::spawn_error(out.error()));
    const std::int32_t code = detail::exit_code_of(out->status);
    if (code != 0 && code != 100) {
        const std::string err = rmm_base::text::to_utf8_lossy(out->stderr_bytes);
        log::warn(kTarget, "",
                  {{"event", "patch.dnf.check_update_failed"},
                   {"exit_code", code},
                   {"stderr", std::string(rmm_base::text::trim(err))}});
        // A failing listing must not read as "no updates".
        return tl::unexpected(RmmError::command_failed(
            t + " check-update", "exit " + std::to_string(code) + ": " + detail::snippet400(err)));
    }
    const auto updates = parse_check_update(rmm_base::text::to_utf8_lossy(out->stdout_bytes));
    std::vector<DnfSecurityEntry> advisories;
    if (auto adv = detail::run(t, {"-q", "updateinfo", "list", "--available"}, env))
        advisories = parse_updateinfo_security(rmm_base::text::to_utf8_lossy(adv->stdout_bytes));
    const bool reboot = needs_restarting();
    std::vector<PatchInfo> infos;
    infos.reserve(updates.size());
    for (const auto& u : updates) infos.push_back(to_patch_info(u, advisories, reboot));
    return infos;
}

tl::expected<std::vector<PatchInstallResult>, RmmError> DnfPatchEngine::install_patches(
    const std::vector<std::string>& names) {
    return detail::rpm_install(config_, names,
                               {.refusal = "dnf upgrade",
                                .program = tool(),
                                .args = {"-y", "upgrade", "--"},
                                .completed = [](std::int32_t code) { return code == 0; },
                                .lock_texts = {"another app is currently holding the dnf lock",
                                               "waiting for process with pid", "could not get lock",
                                               "/var/lib/rpm/.rpm.lock"},
                                .lock_error = "dnf lock held: ",
                                .reboot_pending = [this] { return needs_restarting(); },
                                .reboot_all = [](std::int32_t, bool pending) { return pending; }});
}

tl::expected<bool, RmmError> DnfPatchEngine::pending_reboot() {
    return needs_restarting();
}

}  // namespace rmm_patching::linux_dnf
