// Installs lynis with the host's package manager when it is not on PATH. Blocking: run it
// on the blocking pool.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include <rmm_common/package_manager.hpp>

namespace rmm_compliance::install {

using rmm_common::PackageManager;

struct InstallConfig {
    // The host's package-manager fact (the context's), asked only when lynis is missing;
    // none: apt.
    std::function<PackageManager()> package_manager;
    std::chrono::milliseconds update_limit = std::chrono::seconds(180);
    std::chrono::milliseconds install_limit = std::chrono::seconds(300);
    // The agent's PATH (the context's); none when it is unset.
    std::optional<std::string> path_env;
};

struct Argv {
    std::string program;
    std::vector<std::string> args;
    bool operator==(const Argv&) const = default;
};

Argv install_argv(PackageManager kind, std::string_view package);

// Runs one package-manager command (output to the null device, LC_ALL=C,
// DEBIAN_FRONTEND=noninteractive) to its end or its limit; at the limit the process group
// is killed and reaped. Errors: "spawn {} failed: {}", "{} wait failed: {}",
// "{} exited with {}", "{} timed out".
[[nodiscard]] tl::expected<void, std::string> run_pm(const std::string& program,
                                                     const std::vector<std::string>& args,
                                                     std::chrono::milliseconds limit,
                                                     const std::optional<std::string>& path_env);

// Nothing when lynis is on PATH; otherwise installs it and checks PATH again.
[[nodiscard]] tl::expected<void, std::string> ensure_lynis_installed(const InstallConfig& config);

}  // namespace rmm_compliance::install
