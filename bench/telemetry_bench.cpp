// CPU cost of one telemetry cycle on the live host: a normal ("full") cycle and an inventory
// cycle (the normal work plus software, top processes, sockets, log sources, containers),
// this process's own time and that of the programs the collectors run.
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <cstdlib>

#include <rmm_platform_linux/containers.hpp>
#include <rmm_platform_linux/disk_rates.hpp>
#include <rmm_platform_linux/failed_units.hpp>
#include <rmm_platform_linux/log_sources.hpp>
#include <rmm_platform_linux/provider.hpp>
#include <rmm_platform_linux/report_host.hpp>

#include <rmm_telemetry/report.hpp>

namespace tel = rmm_telemetry;
using rmm_platform_linux::disk_rates::DiskIoSample;
using rmm_platform_linux::provider::LinuxPlatformProvider;

namespace {

std::size_t one_cycle(const LinuxPlatformProvider& p, DiskIoSample& disk, bool inventory) {
    auto snap = p.metrics().collect_all();
    if (!snap) return 0;
    auto [rd, wr] = rmm_platform_linux::disk_rates::sample_disk_io_bps(disk);
    const tel::ReportHost host{
        rmm_platform_linux::report_host::read_report_host_facts(p.context().root, std::nullopt),
        {}};
    auto report = tel::build_telemetry_payload(
        *snap, {}, inventory ? tel::kReportInventory : tel::kReportFull, rd, wr, host);
    // The sections the report's collector rows add, written as they write them.
    if (inventory) {
        if (auto s = p.software().list_installed()) tel::put_section(report, "software", *s);
        if (auto s = p.processes().collect_top(25)) tel::put_section(report, "processes", *s);
        if (auto s = p.connections().collect_all(5000)) tel::put_connections(report, *s);
        tel::put_section(report, "log_sources",
                         rmm_platform_linux::log_sources::discover_log_sources(p.context()));
        tel::put_section(report, "containers",
                         rmm_platform_linux::containers::collect_containers(p.context()));
    }
    tel::put_section(report, "failed_units",
                     rmm_platform_linux::failed_units::collect_failed_units(p.context()));
    return tel::write_report(report).size();
}

// CPU time of the reaped child processes so far, in milliseconds.
double children_cpu_ms() {
    rusage ru{};
    ::getrusage(RUSAGE_CHILDREN, &ru);
    auto ms = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3;
    };
    return ms(ru.ru_utime) + ms(ru.ru_stime);
}

void BM_TelemetryCycle(benchmark::State& state) {
    const bool inventory = state.range(0) != 0;
    // The containers are looked for on this process's PATH, as the agent's settings hand it in.
    rmm_platform_linux::HostContext host;
    if (const char* path = std::getenv("PATH")) host.search_path = path;
    const LinuxPlatformProvider provider(std::move(host));
    DiskIoSample disk;
    one_cycle(provider, disk, false);  // fill the previous CPU and network samples
    std::size_t bytes = 0;
    const double children_before = children_cpu_ms();
    for (auto _ : state) bytes = one_cycle(provider, disk, inventory);
    state.counters["report_bytes"] = static_cast<double>(bytes);
    // The CPU column counts this process only; the programs a cycle runs (ip, lspci,
    // smartctl, systemctl, ...) are counted here.
    state.counters["children_cpu_ms"] =
        benchmark::Counter(children_cpu_ms() - children_before, benchmark::Counter::kAvgIterations);
}

}  // namespace

BENCHMARK(BM_TelemetryCycle)
    ->Arg(0)
    ->Arg(1)
    ->ArgNames({"inventory"})
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

BENCHMARK_MAIN();
