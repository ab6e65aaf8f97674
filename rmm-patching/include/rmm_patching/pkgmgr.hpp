// The interface of the OS patch engines: one engine per package-manager family, chosen by the
// host's package-manager fact (detected on the platform side and handed in by the wiring).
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
#include <rmm_common/package_manager.hpp>

#include "rmm_patching/linux_types.hpp"
#include "rmm_patching/patch_types.hpp"

namespace rmm_patching::pkgmgr {

using rmm_common::error::RmmError;
using rmm_common::types::patches::PatchInfo;
using rmm_common::types::patches::PatchInstallResult;
using rmm_common::types::patches::PatchSeverity;

using rmm_common::PackageManager;

// One engine per package-manager family. Engines run their commands synchronously; callers
// that must not block call them from the blocking pool.
class LinuxPackageManager {
  public:
    virtual ~LinuxPackageManager() = default;

    virtual PackageManager kind() const = 0;
    // The updates the package manager offers now.
    [[nodiscard]] virtual tl::expected<std::vector<PatchInfo>, RmmError> scan_available() = 0;
    // One result per requested name, in request order; an empty list runs nothing. An error
    // only when a name is refused before anything runs or the manager cannot be started.
    [[nodiscard]] virtual tl::expected<std::vector<PatchInstallResult>, RmmError> install_patches(
        const std::vector<std::string>& names) = 0;
    // Whether the host waits for a reboot.
    [[nodiscard]] virtual tl::expected<bool, RmmError> pending_reboot() = 0;
};

// The engine of a family.
std::unique_ptr<LinuxPackageManager> make_engine(PackageManager kind,
                                                 linux_types::EngineConfig engine = {});

// How callers obtain an engine (tests hand in one of their own). None: the apt engine.
using EngineFactory = std::function<std::unique_ptr<LinuxPackageManager>()>;

// The host's package-manager fact, asked afresh for every engine.
using PackageManagerFact = std::function<PackageManager()>;

// Engines of the family `fact` names at each call.
EngineFactory engines_of(PackageManagerFact fact, linux_types::EngineConfig engine = {});

// The engine `factory` makes, or the apt engine when there is none.
std::unique_ptr<LinuxPackageManager> engine_from(const EngineFactory& factory);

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
