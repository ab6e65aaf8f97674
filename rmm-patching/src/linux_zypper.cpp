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
    // 102 and 103: installed, and a reboot or a restart of zypper itself is due.
    return detail::rpm_install(
        config_, names,
        {.refusal = "zypper update",
         .program = "zypper",
         .args = {"--non-interactive", "update", "--auto-agree-with-licenses", "--"},
         .completed = [](std::int32_t code) { return code == 0 || code == 102 || code == 103; },
         .lock_texts = {"system management is locked", "zypp.pid", "another instance of zypper"},
         .lock_error = "zypper locked: ",
         .reboot_pending = [this] { return needs_rebooting(); },
         .reboot_all = [](std::int32_t code,
                          bool pending) { return code == 102 || code == 103 || pending; }});
}

tl::expected<bool, RmmError> ZypperPatchEngine::pending_reboot() {
    return needs_rebooting();
}

}  // namespace rmm_patching::linux_zypper
