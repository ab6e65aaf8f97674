// LinuxPlatformProvider: one of each host collector over one host context, and whether the
// host's rsync is usable (probed anew by every construction).
#pragma once

#include <memory>

#include "rmm_platform_linux/host.hpp"
#include "rmm_platform_linux/metrics.hpp"
#include "rmm_platform_linux/network.hpp"
#include "rmm_platform_linux/processes.hpp"
#include "rmm_platform_linux/software.hpp"

namespace rmm_platform_linux::provider {

// The backup engine's step of a provider's construction: runs `rsync --version` through the
// context's command source (bounded like every probe) and logs at debug "BackupEngine ready
// (rsync present)", or at warn "rsync binary not found on PATH — file/folder backups will
// fail" (a run that cannot start is logged at debug with its error first). True when rsync
// started and exited 0. A patch scan, whose provider is its package-manager engine, runs it
// once beside each engine it makes.
bool probe_rsync(const HostContext& ctx);

class LinuxPlatformProvider {
  public:
    // Probes rsync (`probe_rsync`); both previous-sample slots of the metrics collector start
    // empty; `contents` is what its snapshots hold.
    explicit LinuxPlatformProvider(HostContext ctx = {}, metrics::SnapshotContents contents = {});

    const metrics::LinuxMetrics& metrics() const noexcept { return *metrics_; }
    const network::LinuxNetwork& connections() const noexcept { return network_; }
    const processes::LinuxProcesses& processes() const noexcept { return processes_; }
    const software::LinuxSoftware& software() const noexcept { return software_; }
    const HostContext& context() const noexcept { return ctx_; }
    bool rsync_present() const noexcept { return rsync_present_; }

  private:
    HostContext ctx_;
    bool rsync_present_ = false;
    std::unique_ptr<metrics::LinuxMetrics> metrics_;
    network::LinuxNetwork network_;
    processes::LinuxProcesses processes_;
    software::LinuxSoftware software_;
};

}  // namespace rmm_platform_linux::provider
