#include "rmm_platform_linux/metrics.hpp"

#include <thread>

#include <rmm_base/time.hpp>

#include "rmm_platform_linux/extensions.hpp"
#include "rmm_platform_linux/metrics_battery.hpp"
#include "rmm_platform_linux/metrics_disks.hpp"
#include "rmm_platform_linux/metrics_sensors.hpp"
#include "rmm_platform_linux/metrics_smart.hpp"
#include "rmm_platform_linux/network_parse.hpp"
#include "text_util.hpp"

namespace rmm_platform_linux::metrics {

using namespace detail;
using proc_reader::ProcStat;

tl::expected<std::string, RmmError> read_file(const HostContext& ctx, std::string_view host_path) {
    auto text = fsread::read_text(ctx.path(host_path));
    if (!text)
        return tl::unexpected(
            RmmError::collection_failed(std::string(host_path) + ": " + text.error().to_string()));
    return std::move(*text);
}

hardware_parse::CpuTopology cpu_topology(const HostContext& ctx) {
    auto text = fsread::read_text_opt(ctx.path("/proc/cpuinfo")).value_or("");
    auto topo = hardware_parse::parse_cpuinfo_topology(text);
    if (!topo.clock_mhz) {
        auto khz = fsread::read_text_opt(
            ctx.path("/sys/devices/system/cpu/cpu0/cpufreq/cpuinfo_max_freq"));
        if (khz)
            if (auto v = parse_u32(trim(*khz))) topo.clock_mhz = *v / 1000;
    }
    return topo;
}

std::string cpu_model_name(const HostContext& ctx) {
    auto text = fsread::read_text_opt(ctx.path("/proc/cpuinfo"));
    if (!text) return "unknown";
    for (std::string_view line : split_lines(*text)) {
        if (line.size() < 10 || !starts_with(line, "model name")) continue;
        std::size_t colon = line.find(':', 10);
        if (colon == std::string_view::npos) continue;
        return std::string(trim(line.substr(colon + 1)));
    }
    return "unknown";
}

LinuxMetrics::LinuxMetrics(HostContext ctx, SnapshotContents contents)
    : ctx_(std::move(ctx)), contents_(contents) {}

namespace {

void usage_between(const ProcStat& before, const ProcStat& after, records::CpuMetrics& m) {
    m.usage_percent = proc_reader::cpu_usage_percent(before.total, after.total);
    std::size_t n = std::min(before.per_cpu.size(), after.per_cpu.size());
    m.per_core_usage.clear();
    for (std::size_t i = 0; i < n; ++i)
        m.per_core_usage.push_back(
            proc_reader::cpu_usage_percent(before.per_cpu[i], after.per_cpu[i]));
}

}  // namespace

tl::expected<records::CpuMetrics, RmmError> LinuxMetrics::collect_cpu() const {
    auto text = read_file(ctx_, "/proc/stat");
    if (!text) return tl::unexpected(text.error());
    ProcStat first = proc_reader::parse_proc_stat(*text);

    records::CpuMetrics m;
    std::unique_lock lock(cpu_mutex_);
    if (cpu_previous_ && cpu_previous_->per_cpu.size() == first.per_cpu.size()) {
        usage_between(*cpu_previous_, first, m);
        cpu_previous_ = std::move(first);
    } else {
        lock.unlock();
        std::this_thread::sleep_for(ctx_.timing.cpu_resample);
        auto again = read_file(ctx_, "/proc/stat");
        if (!again) return tl::unexpected(again.error());
        ProcStat second = proc_reader::parse_proc_stat(*again);
        usage_between(first, second, m);
        lock.lock();
        cpu_previous_ = std::move(second);
    }
    auto topo = cpu_topology(ctx_);
    m.model_name = cpu_model_name(ctx_);
    m.cores = static_cast<std::uint32_t>(m.per_core_usage.size());
    m.sockets = topo.sockets;
    m.physical_cores = topo.physical_cores;
    m.logical_processors = topo.logical_processors;
    m.clock_mhz = topo.clock_mhz;
    return m;
}

tl::expected<records::MemoryMetrics, RmmError> LinuxMetrics::collect_ram() const {
    auto text = read_file(ctx_, "/proc/meminfo");
    if (!text) return tl::unexpected(text.error());
    auto mi = proc_reader::parse_proc_meminfo(*text);
    records::MemoryMetrics m;
    m.total_bytes = mul_sat(mi.mem_total_kb, 1024);
    std::uint64_t available = mul_sat(mi.mem_available_kb, 1024);
    m.used_bytes = m.total_bytes > available ? m.total_bytes - available : 0;
    m.usage_percent = m.total_bytes == 0 ? 0.0f
                                         : percent_f32(static_cast<double>(m.used_bytes),
                                                       static_cast<double>(m.total_bytes));
    m.swap_total_bytes = mul_sat(mi.swap_total_kb, 1024);
    std::uint64_t swap_used_kb =
        mi.swap_total_kb > mi.swap_free_kb ? mi.swap_total_kb - mi.swap_free_kb : 0;
    m.swap_used_bytes = mul_sat(swap_used_kb, 1024);
    return m;
}

tl::expected<std::optional<records::BatteryMetrics>, RmmError> LinuxMetrics::collect_battery()
    const {
    return metrics_battery::collect_battery(ctx_);
}

tl::expected<std::vector<records::NetworkMetrics>, RmmError> LinuxMetrics::collect_network() const {
    return metrics_net::collect_network(ctx_, net_slot_);
}

SnapshotContents report_snapshot_contents(rmm_common::types::telemetry::SnapshotFor report) {
    return {.linux_extensions = false,
            .host_names_and_routes =
                report == rmm_common::types::telemetry::SnapshotFor::InventoryReport};
}

tl::expected<records::TelemetrySnapshot, RmmError> LinuxMetrics::collect_all() const {
    return collect_all(contents_);
}

tl::expected<records::TelemetrySnapshot, RmmError> LinuxMetrics::collect_all(
    SnapshotContents contents) const {
    records::TelemetrySnapshot s;
    // 1-3: CPU, memory, disks (fatal).
    auto cpu = collect_cpu();
    if (!cpu) return tl::unexpected(cpu.error());
    s.cpu = std::move(*cpu);
    auto ram = collect_ram();
    if (!ram) return tl::unexpected(ram.error());
    s.memory = *ram;
    auto disks = metrics_disks::collect_disks(ctx_);
    if (!disks) return tl::unexpected(disks.error());
    s.disks = std::move(*disks);
    // 4: sensors (degrading).
    auto temps = metrics_sensors::collect_temperatures(ctx_, "/sys/class/hwmon");
    metrics_sensors::Temperatures temperatures =
        temps ? std::move(*temps) : metrics_sensors::Temperatures{};
    // 5-6: SMART onto disks (degrading). Only the devices that some disk lives on are asked:
    // no other verdict reaches the snapshot.
    auto mounts = fsread::read_bytes(ctx_.path("/proc/self/mounts"));
    const std::string_view mount_lines = mounts ? std::string_view(*mounts) : std::string_view{};
    auto smart = metrics_smart::collect_smart_of(
        ctx_, metrics_smart::devices_of_disks(mount_lines, s.disks));
    metrics_smart::apply_smart(mount_lines, s.disks, smart);
    // 7: network (fatal).
    auto net = collect_network();
    if (!net) return tl::unexpected(net.error());
    s.network = std::move(*net);
    // 8: battery.
    auto battery = collect_battery();
    if (!battery) return tl::unexpected(battery.error());
    s.battery = *battery;
    // 9: temperatures.
    auto chosen = metrics_sensors::choose_temperatures(temperatures);
    s.cpu_temperature_celsius = chosen.cpu;
    s.gpu_temperature_celsius = chosen.gpu;
    // 10-12: storage controllers.
    std::string lspci =
        cmd_util::run_plain(*ctx_.commands, cmd_util::Command("lspci", {"-mm"})).value_or("");
    std::string mdstat = fsread::read_text_opt(ctx_.path("/proc/mdstat")).value_or("");
    s.storage_controllers = hardware_parse::parse_storage_controllers(lspci, mdstat);
    // 13: name resolution.
    auto resolv = network_parse::parse_resolv_conf(
        fsread::read_text_opt(ctx_.path("/etc/resolv.conf")).value_or(""));
    s.dns_servers = std::move(resolv.nameservers);
    s.dns_search = std::move(resolv.search);
    // 14: host names and routes.
    if (contents.host_names_and_routes) {
        s.fqdn = metrics_net::fqdn(ctx_);
        s.hosts_entries = metrics_net::hosts_entries(ctx_);
        s.routes = metrics_net::route_table(ctx_);
    }
    // 15: timestamp.
    s.timestamp = rmm_base::time::format_rfc3339(ctx_.time->now(), 0);
    // 16: Linux extensions (degrading), when the reader takes them.
    if (contents.linux_extensions) {
        auto ext = extensions::LinuxExtensionsCollector(ctx_).collect();
        if (ext) s.linux_extensions = std::move(*ext);
    }
    return s;
}

}  // namespace rmm_platform_linux::metrics
