// LinuxPlatformProvider: one of each host collector over one host context.
#pragma once

#include <memory>

#include "rmm_platform_linux/host.hpp"
#include "rmm_platform_linux/metrics.hpp"
#include "rmm_platform_linux/network.hpp"
#include "rmm_platform_linux/processes.hpp"
#include "rmm_platform_linux/software.hpp"

namespace rmm_platform_linux::provider {

class LinuxPlatformProvider {
  public:
    // Both previous-sample slots of the metrics collector start empty; `contents` is what
    // its snapshots hold.
    explicit LinuxPlatformProvider(HostContext ctx = {}, metrics::SnapshotContents contents = {});

    const metrics::LinuxMetrics& metrics() const noexcept { return *metrics_; }
    const network::LinuxNetwork& connections() const noexcept { return network_; }
    const processes::LinuxProcesses& processes() const noexcept { return processes_; }
    const software::LinuxSoftware& software() const noexcept { return software_; }
    const HostContext& context() const noexcept { return ctx_; }

  private:
    HostContext ctx_;
    std::unique_ptr<metrics::LinuxMetrics> metrics_;
    network::LinuxNetwork network_;
    processes::LinuxProcesses processes_;
    software::LinuxSoftware software_;
};

}  // namespace rmm_platform_linux::provider
