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

namespace rmm_compliance::install {

enum class PmKind : std::uint8_t { Apt, Dnf, Zypper };
// "apt", "dnf", "zypper".
std::string_view to_text(PmKind kind) noexcept;

// The host's package-manager rules, given by the wiring (the patching component owns them).
struct PackageManagerRules {
    // (ID, ID_LIKE) of os-release text.
    std::function<std::pair<std::string, std::string>(std::string_view)> parse_os_release_ids;
    // The kind from the ids and the presence of apt-get, dnf or yum, zypper.
    std::function<PmKind(std::string_view, std::string_view, bool, bool, bool)> decide_kind;
};

struct InstallConfig {
    PackageManagerRules rules;
    std::filesystem::path os_release = "/etc/os-release";
    std::filesystem::path os_release_fallback = "/usr/lib/os-release";
    std::chrono::milliseconds update_limit = std::chrono::seconds(180);
    std::chrono::milliseconds install_limit = std::chrono::seconds(300);
    // The search path; none means the process's PATH.
    std::optional<std::string> path_env;
};

struct Argv {
    std::string program;
    std::vector<std::string> args;
    bool operator==(const Argv&) const = default;
};

Argv install_argv(PmKind kind, std::string_view package);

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
