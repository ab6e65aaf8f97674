#include "rmm_compliance/install.hpp"

#include <rmm_base/log.hpp>
#include <rmm_base/process.hpp>

#include "rmm_compliance/runner.hpp"

namespace rmm_compliance::install {

namespace process = rmm_base::process;
namespace log = rmm_base::log;

namespace {
constexpr std::string_view kTarget = "rmm_compliance::install";

std::string exit_text(const process::ExitStatus& st) {
    if (st.code) return "Some(" + std::to_string(*st.code) + ")";
    return "None";
}
}  // namespace

Argv install_argv(PackageManager kind, std::string_view package) {
    const std::string pkg(package);
    switch (kind) {
        case PackageManager::Apt:
            return {"apt-get", {"install", "-y", pkg}};
        case PackageManager::Dnf:
            return {"dnf", {"install", "-y", pkg}};
        case PackageManager::Zypper:
            break;
    }
    return {"zypper", {"--non-interactive", "install", pkg}};
}

tl::expected<void, std::string> run_pm(const std::string& program,
                                       const std::vector<std::string>& args,
                                       std::chrono::milliseconds limit,
                                       const std::optional<std::string>& path_env) {
    process::Command cmd;
    // Started by the absolute path found, so the lookup and the start agree.
    auto found = runner::find_on_path(program, path_env);
    cmd.program = found ? found->string() : program;
    cmd.args = args;
    cmd.env = process::current_env();
    if (path_env) process::env_set(cmd.env, "PATH", *path_env);
    process::env_set(cmd.env, "LC_ALL", "C");
    process::env_set(cmd.env, "DEBIAN_FRONTEND", "noninteractive");
    cmd.stdin_mode = process::StdinMode::Null;
    cmd.stdout_mode = process::OutputMode::Null;
    cmd.stderr_mode = process::OutputMode::Null;
    process::Limits limits;
    limits.deadline = limit;
    auto out = process::run(std::move(cmd), limits);
    if (!out) {
        if (out.error().kind == process::Error::Kind::Io)
            return tl::unexpected(program + " wait failed: " + out.error().to_string());
        return tl::unexpected("spawn " + program + " failed: " + out.error().to_string());
    }
    if (out->timed_out) return tl::unexpected(program + " timed out");
    if (!out->status.success())
        return tl::unexpected(program + " exited with " + exit_text(out->status));
    return {};
}

tl::expected<void, std::string> ensure_lynis_installed(const InstallConfig& config) {
    const auto& path_env = config.path_env;
    if (runner::binary_on_path("lynis", path_env)) return {};
    const PackageManager kind =
        config.package_manager ? config.package_manager() : PackageManager::Apt;
    // dnf's installs go through yum where only yum is there.
    const bool dnf = runner::binary_on_path("dnf", path_env);
    const bool yum = !dnf && runner::binary_on_path("yum", path_env);
    log::info(kTarget, "", {{"event", "lynis.install.attempt"}, {"pm", rmm_common::to_text(kind)}});
    if (kind == PackageManager::Apt)
        (void)run_pm("apt-get", {"update"}, config.update_limit, path_env);
    Argv argv = install_argv(kind, "lynis");
    if (argv.program == "dnf" && !dnf && yum) argv.program = "yum";
    if (auto ran = run_pm(argv.program, argv.args, config.install_limit, path_env); !ran)
        return tl::unexpected(ran.error());
    if (!runner::binary_on_path("lynis", path_env))
        return tl::unexpected(std::string("lynis still not on PATH after install"));
    log::info(kTarget, "", {{"event", "lynis.install.ok"}, {"pm", rmm_common::to_text(kind)}});
    return {};
}

}  // namespace rmm_compliance::install
