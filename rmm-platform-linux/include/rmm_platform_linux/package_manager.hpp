// The host's package-manager family: the one detection every feature's fact comes from. It
// reads the distribution ids from os-release and probes the agent's PATH (handed in) for
// apt-get, dnf, yum and zypper; nothing is cached (callers that want a fresh answer call
// again).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <rmm_common/package_manager.hpp>

namespace rmm_platform_linux::package_manager {

using rmm_common::PackageManager;

// Where detection looks; tests point these at fixture trees.
struct DetectConfig {
    std::filesystem::path os_release = "/etc/os-release";
    std::filesystem::path os_release_fallback = "/usr/lib/os-release";
    // The agent's PATH; none when it is unset.
    std::optional<std::string> path_env;
};

// True when some directory of `path_env` (the agent's PATH; the default search path when it
// is unset or not UTF-8) holds an entry of that name; neither type nor permissions are checked.
bool binary_on_path(std::string_view program, const std::optional<std::string>& path_env);

// The family from os-release's ID (a known distribution), then its ID_LIKE tokens, then the
// programs present (apt-get, dnf or yum, zypper, in that order); apt when nothing tells.
PackageManager decide(std::string_view id, std::string_view id_like, bool apt_get_present,
                      bool dnf_or_yum_present, bool zypper_present);

// This host's family: os-release (the fallback file when the first cannot be read as UTF-8
// text), then the program probes.
PackageManager detect(const DetectConfig& config = {});

}  // namespace rmm_platform_linux::package_manager
