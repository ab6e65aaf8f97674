#include "rmm_patching/linux_zypper.hpp"

#include <rmm_base/log.hpp>
#include <rmm_base/text.hpp>

#include "engine_util.hpp"

namespace rmm_patching::linux_zypper {

namespace {
using pkgmgr::PatchInfo;
using pkgmgr::PatchInstallResult;
using pkgmgr::PatchSeverity;
using pkgmgr::RmmError;
namespace log = rmm_base::log;
constexpr std::string_view kTarget = "rmm_patching::linux_zypper";

std::vector<std::string> cells_of(std::string_view line) {
    std::vector<std::string> cells;
    for (;;) {
        const std::size_t bar = line.find('|');
        cells.emplace_back(rmm_base::text::trim(line.substr(0, bar)));
        if (bar == std::string_view::npos) break;
        line.remove_prefix(bar + 1);
    }
    return cells;
}
}  // namespace

std::vector<ZypperUpdate> parse_list_updates(std::string_view output) {
    std::vector<ZypperUpdate> out;
    std::optional<std::size_t> name_col, version_col, arch_col, repo_col;
    bool header = false;
    for (auto raw : detail::split_lines(output)) {
        if (!header) {
            if (raw.find('|') == std::string_view::npos) continue;
            const auto cells = cells_of(raw);
            std::optional<std::size_t> n, v, a, r;
            for (std::size_t i = 0; i < cells.size(); ++i) {
                const std::string c = rmm_base::text::to_lower_ascii(cells[i]);
                if (c == "name" && !n) n = i;
                if (c == "available version" && !v) v = i;
                if (c == "arch" && !a) a = i;
                if (c == "repository" && !r) r = i;
            }
            if (!n || !v || !a) continue;
            name_col = n;
            version_col = v;
            arch_col = a;
            repo_col = r;
            header = true;
            continue;
        }
        const std::string_view line = rmm_base::text::trim(raw);
        if (line.find_first_not_of(" +-") == std::string_view::npos) continue;
        if (line.find('|') == std::string_view::npos) continue;
        const auto cells = cells_of(line);
        if (cells.empty() || cells[0] != "v") continue;
        auto at = [&](std::size_t i) { return i < cells.size() ? cells[i] : std::string(); };
        out.push_back(ZypperUpdate{at(*name_col), at(*version_col), at(*arch_col),
                                   repo_col ? at(*repo_col) : std::string()});
    }
    return out;
}

PatchInfo to_patch_info(const ZypperUpdate& u, bool needs_reboot) {
    PatchInfo p;
    p.name = u.name;
    p.title = u.name + " \u2192 " + u.version;
    p.description = "zypper repo: " + u.repo + " \u2014 arch " + u.arch;
    p.size_bytes = 0;
    p.reboot_required = needs_reboot && pkgmgr::rpm_reboot_heuristic(u.name);
    p.severity = PatchSeverity::Medium;
    return p;
}

std::string truncate_snippet(std::string_view text) {
    return detail::snippet400(text);
}

std::optional<std::string> ZypperPatchEngine::rpm_version(const std::string& name) const {
    return detail::rpm_version(config_, name);
}

bool ZypperPatchEngine::needs_rebooting() const {
    auto out =
        detail::run("zypper", {"needs-rebooting"}, detail::child_env(config_, {{"LC_ALL", "C"}}));
    return out && out->status.code == 102;
}

tl::expected<std::vector<PatchInfo>, RmmError> ZypperPatchEngine::scan_available() {
    auto out = detail::run("zypper", {"--non-interactive", "list-updates"},
                           detail::child_env(config_, {{"LC_ALL", "C"}}));
    if (!out) return tl::unexpected(detail::spawn_error(out.error()));
    if (!out->status.success() && out->stdout_bytes.empty()) {
        const std::int32_t code = detail::exit_code_of(out->status);
        const std::string err = rmm_base::text::to_utf8_lossy(out->stderr_bytes);
        log::warn(kTarget, "",
                  {{"event", "patch.zypper.list_updates_failed"},
                   {"exit_code", code},
                   {"stderr", std::string(rmm_base::text::trim(err))}});
        // A failing listing must not read as "no updates".
        return tl::unexpected(RmmError::command_failed(
            "zypper list-updates",
            "exit " + std::to_string(code) + ": " + detail::snippet400(err)));
    }
    const auto rows = parse_list_updates(rmm_base::text::to_utf8_lossy(out->stdout_bytes));
    const bool reboot = needs_rebooting();
    std::vector<PatchInfo> infos;
    infos.reserve(rows.size());
    for (const auto& r : rows) infos.push_back(to_patch_info(r, reboot));
    return infos;
}

tl::expected<std::vector<PatchInstallResult>, RmmError> ZypperPatchEngine::install_patches(
    const std::vector<std::string>& names) {
    if (names.empty()) return std::vector<PatchInstallResult>{};
    for (const auto& n : names)
        if (!detail::valid_package_name(n, "+-._~"))
            return tl::unexpected(
                RmmError::command_failed("zypper update", "Invalid package name: " + n));
    std::vector<std::optional<std::string>> before;
    for (const auto& n : names) before.push_back(rpm_version(n));
    std::vector<std::string> args = {"--non-interactive", "update", "--auto-agree-with-licenses",
                                     "--"};
    args.insert(args.end(), names.begin(), names.end());
    auto out =
        detail::run("zypper", std::move(args), detail::child_env(config_, {{"LC_ALL", "C"}}));
    if (!out) return tl::unexpected(detail::spawn_error(out.error()));
    const std::string err = rmm_base::text::to_utf8_lossy(out->stderr_bytes);
    const std::int32_t code = detail::exit_code_of(out->status);
    std::vector<std::optional<std::string>> after;
    for (const auto& n : names) after.push_back(rpm_version(n));
    const bool rebooting = needs_rebooting();
    std::optional<std::string> install_error;
    std::optional<std::string> snippet;
    const bool ok = code == 0 || code == 102 || code == 103;
    if (!ok) {
        const std::string lower = rmm_base::text::to_lower_ascii(err);
        snippet = truncate_snippet(err);
        for (std::string_view s :
             {"system management is locked", "zypp.pid", "another instance of zypper"})
            if (lower.find(s) != std::string::npos) {
                install_error = "zypper locked: " + *snippet;
                break;
            }
    }
    const std::vector<std::string> no_lines;
    return pkgmgr::compute_delta_results(
        pkgmgr::DeltaInstallInputs{std::move(install_error), std::move(snippet), names, before,
                                   after, no_lines, code, code == 102 || code == 103 || rebooting});
}

tl::expected<bool, RmmError> ZypperPatchEngine::pending_reboot() {
    return needs_rebooting();
}

}  // namespace rmm_patching::linux_zypper
