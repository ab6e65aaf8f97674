// LinuxPlatformProvider: one of each host collector, the patch manager and the backup engine.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include <tl/expected.hpp>

#include <rmm_patching/pkgmgr.hpp>

#include "rmm_platform_linux/host.hpp"
#include "rmm_platform_linux/metrics.hpp"
#include "rmm_platform_linux/network.hpp"
#include "rmm_platform_linux/processes.hpp"
#include "rmm_platform_linux/software.hpp"

namespace rmm_platform_linux::provider {

using rmm_patching::pkgmgr::LinuxPackageManager;
using rmm_patching::pkgmgr::PatchInfo;

// The patch manager: forwards to the owned engine, results and errors unchanged.
class LinuxPatches {
public:
    explicit LinuxPatches(std::unique_ptr<LinuxPackageManager> engine) : engine_(std::move(engine)) {}

    tl::expected<std::vector<PatchInfo>, RmmError> scan_available() const;
    tl::expected<bool, RmmError> pending_reboot() const;

private:
    std::unique_ptr<LinuxPackageManager> engine_;
};

// What the provider builds from the neighbouring components: the package-manager engine
// (the software-maintenance detection), and the backup engine (held, opaque here).
struct ProviderServices {
    std::function<std::unique_ptr<LinuxPackageManager>()> detect_package_manager;
    std::function<std::shared_ptr<void>()> make_backup_engine;
};

class LinuxPlatformProvider {
public:
    // In this order: package-manager detection, backup engine, then the collectors (both
    // previous-sample slots of the metrics collector empty).
    explicit LinuxPlatformProvider(const ProviderServices& services, HostContext ctx = {});

    const metrics::LinuxMetrics& metrics() const noexcept { return *metrics_; }
    const LinuxPatches& patches() const noexcept { return patches_; }
    const std::shared_ptr<void>& backup_engine() const noexcept { return backup_; }
    const network::LinuxNetwork& connections() const noexcept { return network_; }
    const processes::LinuxProcesses& processes() const noexcept { return processes_; }
    const software::LinuxSoftware& software() const noexcept { return software_; }
    const HostContext& context() const noexcept { return ctx_; }

private:
    HostContext ctx_;
    LinuxPatches patches_;
    std::shared_ptr<void> backup_;
    std::unique_ptr<metrics::LinuxMetrics> metrics_;
    network::LinuxNetwork network_;
    processes::LinuxProcesses processes_;
    software::LinuxSoftware software_;
};

}  // namespace rmm_platform_linux::provider
