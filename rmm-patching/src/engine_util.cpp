#include "engine_util.hpp"

#include <limits>

#include <rmm_base/text.hpp>

#include "rmm_patching/pkgmgr.hpp"

namespace rmm_patching::detail {

namespace process = rmm_base::process;

std::vector<std::string> child_env(
    const linux_types::EngineConfig& config,
    std::initializer_list<std::pair<std::string_view, std::string_view>> vars) {
    std::vector<std::string> env = config.env ? *config.env : process::current_env();
    for (const auto& [k, v] : vars) process::env_set(env, k, v);
    return env;
}

tl::expected<process::RunOutput, process::Error> run(std::string program,
                                                     std::vector<std::string> args,
                                                     std::vector<std::string> env) {
    process::Command cmd;
    cmd.program = std::move(program);
    cmd.args = std::move(args);
    cmd.env = std::move(env);
    // The whole output, however long: a cut listing or install log would be read as whole.
    process::Limits limits;
    limits.stdout_cap = std::numeric_limits<std::size_t>::max();
    limits.stderr_cap = std::numeric_limits<std::size_t>::max();
    limits.deadline = std::nullopt;
    return process::run(std::move(cmd), limits);
}

rmm_common::error::RmmError spawn_error(const process::Error& e) {
    using rmm_common::error::IoError;
    if (e.os_error != 0) return rmm_common::error::RmmError::io(IoError::from_errno(e.os_error));
    return rmm_common::error::RmmError::io(IoError::custom("Other", e.to_string()));
}

std::int32_t exit_code_of(const process::ExitStatus& status) {
    return status.code ? static_cast<std::int32_t>(*status.code) : -1;
}

std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> out;
    while (!text.empty()) {
        const std::size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        if (nl != std::string_view::npos && !line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        out.push_back(line);
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    return out;
}

std::vector<std::string_view> split_ws(std::string_view text) {
    std::vector<std::string_view> out;
    auto ws = [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
    };
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && ws(text[i])) ++i;
        const std::size_t start = i;
        while (i < text.size() && !ws(text[i])) ++i;
        if (i > start) out.push_back(text.substr(start, i - start));
    }
    return out;
}

std::string snippet400(std::string_view text) {
    const std::string_view t = rmm_base::text::trim(text);
    if (t.size() <= 400) return std::string(t);
    // The first 400 characters (whole UTF-8 sequences).
    std::size_t i = 0;
    std::size_t chars = 0;
    while (i < t.size() && chars < 400) {
        const auto c = static_cast<unsigned char>(t[i]);
        std::size_t len = c < 0x80           ? 1
                          : (c >> 5) == 0x6  ? 2
                          : (c >> 4) == 0xE  ? 3
                          : (c >> 3) == 0x1E ? 4
                                             : 1;
        i = std::min(t.size(), i + len);
        ++chars;
    }
    return std::string(t.substr(0, i)) + "\u2026";
}

bool valid_package_name(std::string_view name, std::string_view extra) {
    if (name.empty() || name.size() > 199) return false;
    auto alnum = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    };
    if (name.front() == '-') return false;  // never read as an option
    for (char c : name)
        if (!alnum(c) && extra.find(c) == std::string_view::npos) return false;
    return true;
}

std::optional<std::string> rpm_version(const linux_types::EngineConfig& config,
                                       const std::string& name) {
    auto out = run("rpm", {"-q", "--qf", "%{VERSION}-%{RELEASE}", name},
                   child_env(config, {{"LC_ALL", "C"}}));
    if (!out || !out->status.success()) return std::nullopt;
    const std::string text = rmm_base::text::to_utf8_lossy(out->stdout_bytes);
    const std::string_view t = rmm_base::text::trim(text);
    if (t.empty() || t.find("not installed") != std::string_view::npos) return std::nullopt;
    return std::string(t);
}

tl::expected<std::vector<rmm_common::types::patches::PatchInstallResult>,
             rmm_common::error::RmmError>
rpm_install(const linux_types::EngineConfig& config, const std::vector<std::string>& names,
            const RpmInstallRun& run) {
    using rmm_common::error::RmmError;
    if (names.empty()) return std::vector<rmm_common::types::patches::PatchInstallResult>{};
    for (const auto& n : names)
        if (!valid_package_name(n, "+-._^~"))
            return tl::unexpected(
                RmmError::command_failed(std::string(run.refusal), "Invalid package name: " + n));
    std::vector<std::optional<std::string>> before;
    for (const auto& n : names) before.push_back(rpm_version(config, n));
    std::vector<std::string> args = run.args;
    args.insert(args.end(), names.begin(), names.end());
    auto out = detail::run(run.program, std::move(args), child_env(config, {{"LC_ALL", "C"}}));
    if (!out) return tl::unexpected(spawn_error(out.error()));
    const std::string err = rmm_base::text::to_utf8_lossy(out->stderr_bytes);
    const std::int32_t code = exit_code_of(out->status);
    std::vector<std::optional<std::string>> after;
    for (const auto& n : names) after.push_back(rpm_version(config, n));
    const bool pending = run.reboot_pending();
    std::optional<std::string> install_error;
    std::optional<std::string> snippet;
    if (!run.completed(code)) {
        const std::string lower = rmm_base::text::to_lower_ascii(err);
        snippet = snippet400(err);
        for (std::string_view s : run.lock_texts)
            if (lower.find(s) != std::string::npos) {
                install_error = std::string(run.lock_error) + *snippet;
                break;
            }
    }
    const std::vector<std::string> no_lines;
    return pkgmgr::compute_delta_results(
        pkgmgr::DeltaInstallInputs{std::move(install_error), std::move(snippet), names, before,
                                   after, no_lines, code, run.reboot_all(code, pending)});
}

}  // namespace rmm_patching::detail
