// LinuxMetrics: the host metrics collector (CPU, memory, disks, sensors, SMART, network,
// battery, storage controllers, name resolution, host names, routes, Linux extensions).
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "rmm_platform_linux/hardware_parse.hpp"
#include "rmm_platform_linux/host.hpp"
#include "rmm_platform_linux/metrics_net.hpp"
#include "rmm_platform_linux/proc_reader.hpp"
#include "rmm_platform_linux/records.hpp"

namespace rmm_platform_linux::metrics {

// The file's text, or CollectionFailed "{path}: {error}" (path as the host names it).
[[nodiscard]] tl::expected<std::string, RmmError> read_file(const HostContext& ctx,
                                                            std::string_view host_path);

// /proc/cpuinfo topology, the clock falling back to cpufreq's maximum.
hardware_parse::CpuTopology cpu_topology(const HostContext& ctx);
// The first "model name" of /proc/cpuinfo, or "unknown".
std::string cpu_model_name(const HostContext& ctx);

// What a snapshot holds besides the fixed metrics.
struct SnapshotContents {
    // The Linux-extensions record (its probes run a dozen programs per call); a reader that
    // does not use the record leaves it out and the snapshot's `linux_extensions` stays empty.
    bool linux_extensions = true;
    // The host names and routes (`fqdn`, `hosts_entries`, `routes`: a `hostname` run and two
    // route listings); without them those fields stay empty.
    bool host_names_and_routes = true;
};

// The contents of a snapshot for a report of the kind `report`: the Linux-extensions
// record never (no report carries it), the host names and routes for inventory reports only.
SnapshotContents report_snapshot_contents(rmm_common::types::telemetry::SnapshotFor report);

class LinuxMetrics {
  public:
    explicit LinuxMetrics(HostContext ctx = {}, SnapshotContents contents = {});

    LinuxMetrics(const LinuxMetrics&) = delete;
    LinuxMetrics& operator=(const LinuxMetrics&) = delete;

    // One snapshot, in the fixed order; CPU, memory, disks and network failures end it.
    [[nodiscard]] tl::expected<records::TelemetrySnapshot, RmmError> collect_all() const;
    // The same with `contents` in place of the collector's own.
    [[nodiscard]] tl::expected<records::TelemetrySnapshot, RmmError> collect_all(
        SnapshotContents contents) const;

    [[nodiscard]] tl::expected<records::CpuMetrics, RmmError> collect_cpu() const;
    [[nodiscard]] tl::expected<records::MemoryMetrics, RmmError> collect_ram() const;
    [[nodiscard]] tl::expected<std::optional<records::BatteryMetrics>, RmmError> collect_battery()
        const;
    [[nodiscard]] tl::expected<std::vector<records::NetworkMetrics>, RmmError> collect_network()
        const;

    const HostContext& context() const noexcept { return ctx_; }

  private:
    HostContext ctx_;
    SnapshotContents contents_;
    mutable std::mutex cpu_mutex_;
    mutable std::optional<proc_reader::ProcStat> cpu_previous_;
    mutable metrics_net::NetworkSlot net_slot_;
};

}  // namespace rmm_platform_linux::metrics
