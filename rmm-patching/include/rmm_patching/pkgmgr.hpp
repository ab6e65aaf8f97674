// Package-manager detection and the interface of the OS patch engines.
//
// Detection reads the distribution ids from os-release and probes PATH for apt-get, dnf,
// yum and zypper; `decide_kind` turns those facts into the engine kind. Nothing is cached.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include <rmm_common/error.hpp>

#include "rmm_patching/linux_types.hpp"
#include "rmm_patching/patch_types.hpp"

namespace rmm_patching::pkgmgr {

using rmm_common::error::RmmError;
using rmm_common::types::patches::PatchInfo;
using rmm_common::types::patches::PatchInstallResult;
using rmm_common::types::patches::PatchSeverity;

enum class PackageManagerKind : std::uint8_t { Apt = 0, Dnf = 1, Zypper = 2 };

// "apt", "dnf", "zypper" (the package family reported at enrollment).
std::string_view to_text(PackageManagerKind kind) noexcept;

// One engine per package-manager family. Engines run their commands synchronously; callers
// that must not block call them from the blocking pool.
class LinuxPackageManager {
  public:
    virtual ~LinuxPackageManager() = default;

    virtual PackageManagerKind kind() const = 0;
    // The updates the package manager offers now.
    [[nodiscard]] virtual tl::expected<std::vector<PatchInfo>, RmmError> scan_available() = 0;
    // One result per requested name, in request order; an empty list runs nothing. An error
    // only when a name is refused before anything runs or the manager cannot be started.
    [[nodiscard]] virtual tl::expected<std::vector<PatchInstallResult>, RmmError> install_patches(
        const std::vector<std::string>& names) = 0;
    // Whether the host waits for a reboot.
    [[nodiscard]] virtual tl::expected<bool, RmmError> pending_reboot() = 0;
};

// Where detection looks; tests point these at fixture trees.
struct DetectConfig {
    std::filesystem::path os_release = "/etc/os-release";
    std::filesystem::path os_release_fallback = "/usr/lib/os-release";
    // The search path; none means the process's PATH.
    std::optional<std::string> path_env;
};

// (id, id like) from os-release text; empty texts when absent.
std::pair<std::string, std::string> parse_os_release_ids(std::string_view os_release);

// True when some directory of PATH (or the default search path when PATH is unset or not
// UTF-8) holds an entry of that name; neither type nor permissions are checked.
bool binary_on_path(std::string_view program,
                    const std::optional<std::string>& path_env = std::nullopt);

PackageManagerKind decide_kind(std::string_view id, std::string_view id_like, bool apt_get_present,
                               bool dnf_or_yum_present, bool zypper_present);

// The kind of this host's package manager: os-release ids, then the program probes.
PackageManagerKind detect_kind(const DetectConfig& config = {});

// The engine of a kind.
std::unique_ptr<LinuxPackageManager> make_engine(PackageManagerKind kind,
                                                 linux_types::EngineConfig engine = {});

// The engine of this host (detected afresh on every call).
std::unique_ptr<LinuxPackageManager> detect(const DetectConfig& config = {},
                                            linux_types::EngineConfig engine = {});

// How callers obtain an engine (tests hand in one of their own).
using EngineFactory = std::function<std::unique_ptr<LinuxPackageManager>()>;

// True for kernel, glibc, systemd and dbus and their "-" sub-packages.
bool rpm_reboot_heuristic(std::string_view package);

PatchSeverity severity_from_advisory(std::string_view severity);

// What an rpm engine hands over after one install run.
struct DeltaInstallInputs {
    std::optional<std::string> install_error;
    std::optional<std::string> output_snippet;
    const std::vector<std::string>& names;
    const std::vector<std::optional<std::string>>& before;
    const std::vector<std::optional<std::string>>& after;
    const std::vector<std::string>& reboot_lines;
    std::int32_t exit_code = 0;
    bool reboot_all = false;
};

std::vector<PatchInstallResult> compute_delta_results(const DeltaInstallInputs& inputs);

}  // namespace rmm_patching::pkgmgr
