// One full collection pass of the host collectors on the live host, and the inventory
// collectors one by one. Each benchmark runs single passes repeatedly and reports the
// median and the 95th percentile of the pass time.
//
// The metrics collector is kept across passes as the telemetry loop keeps it, so only the
// warm-up pass pays for the first CPU measurement's short sleep. The top-process list
// includes its fixed sampling interval (250 ms).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "rmm_platform_linux/containers.hpp"
#include "rmm_platform_linux/extensions.hpp"
#include "rmm_platform_linux/failed_units.hpp"
#include "rmm_platform_linux/hardware_parse.hpp"
#include "rmm_platform_linux/log_sources.hpp"
#include "rmm_platform_linux/metrics.hpp"
#include "rmm_platform_linux/metrics_battery.hpp"
#include "rmm_platform_linux/metrics_disks.hpp"
#include "rmm_platform_linux/metrics_net.hpp"
#include "rmm_platform_linux/metrics_sensors.hpp"
#include "rmm_platform_linux/metrics_smart.hpp"
#include "rmm_platform_linux/network.hpp"
#include "rmm_platform_linux/network_parse.hpp"
#include "rmm_platform_linux/processes.hpp"
#include "rmm_platform_linux/software.hpp"

namespace rp = rmm_platform_linux;

namespace {

double p95(const std::vector<double>& v) {
    std::vector<double> s = v;
    std::sort(s.begin(), s.end());
    return s[std::min(s.size() - 1, static_cast<std::size_t>(
                                        std::lround(0.95 * static_cast<double>(s.size() - 1))))];
}

rp::metrics::LinuxMetrics& warm_metrics() {
    static rp::metrics::LinuxMetrics metrics;
    static bool warmed = [] {
        (void)metrics.collect_all();
        return true;
    }();
    (void)warmed;
    return metrics;
}

// The collectors of the first set (everything collect_all runs except the Linux extensions).
void BM_HostCollectorsPass(benchmark::State& state) {
    auto& metrics = warm_metrics();
    const auto& ctx = metrics.context();
    for (auto _ : state) {
        auto cpu = metrics.collect_cpu();
        auto ram = metrics.collect_ram();
        auto disks = rp::metrics_disks::collect_disks(ctx);
        auto temps = rp::metrics_sensors::collect_temperatures(ctx, "/sys/class/hwmon");
        auto smart = rp::metrics_smart::collect_smart_all(ctx);
        auto net = metrics.collect_network();
        auto battery = metrics.collect_battery();
        auto lspci =
            rp::cmd_util::run_plain(*ctx.commands, rp::cmd_util::Command("lspci", {"-mm"}));
        auto controllers = rp::hardware_parse::parse_storage_controllers(
            lspci.value_or(""), rp::fsread::read_text_opt(ctx.path("/proc/mdstat")).value_or(""));
        auto resolv = rp::network_parse::parse_resolv_conf(
            rp::fsread::read_text_opt(ctx.path("/etc/resolv.conf")).value_or(""));
        auto fqdn = rp::metrics_net::fqdn(ctx);
        auto hosts = rp::metrics_net::hosts_entries(ctx);
        auto routes = rp::metrics_net::route_table(ctx);
        benchmark::DoNotOptimize(cpu);
        benchmark::DoNotOptimize(disks);
        benchmark::DoNotOptimize(net);
        benchmark::DoNotOptimize(routes);
    }
}

void BM_CollectAll(benchmark::State& state) {
    auto& metrics = warm_metrics();
    for (auto _ : state) {
        auto snapshot = metrics.collect_all();
        if (!snapshot) state.SkipWithError(snapshot.error().to_string().c_str());
        benchmark::DoNotOptimize(snapshot);
    }
}

void BM_LinuxExtensions(benchmark::State& state) {
    rp::extensions::LinuxExtensionsCollector collector;
    for (auto _ : state) benchmark::DoNotOptimize(collector.collect());
}

void BM_InstalledSoftware(benchmark::State& state) {
    rp::software::LinuxSoftware collector;
    for (auto _ : state) benchmark::DoNotOptimize(collector.list_installed());
}

void BM_TopProcesses(benchmark::State& state) {
    rp::processes::LinuxProcesses collector;
    for (auto _ : state) benchmark::DoNotOptimize(collector.collect_top(25));
}

void BM_SocketTable(benchmark::State& state) {
    rp::network::LinuxNetwork collector;
    for (auto _ : state) benchmark::DoNotOptimize(collector.collect_all(5000));
}

void BM_FailedUnits(benchmark::State& state) {
    rp::HostContext ctx;
    for (auto _ : state) benchmark::DoNotOptimize(rp::failed_units::collect_failed_units(ctx));
}

void BM_LogSources(benchmark::State& state) {
    rp::HostContext ctx;
    for (auto _ : state) benchmark::DoNotOptimize(rp::log_sources::discover_log_sources(ctx));
}

void BM_Containers(benchmark::State& state) {
    // The runtimes are looked for on this process's PATH, as the agent's settings hand it in.
    rp::HostContext ctx;
    if (const char* path = std::getenv("PATH")) ctx.search_path = path;
    for (auto _ : state) benchmark::DoNotOptimize(rp::containers::collect_containers(ctx));
}

#define PASS_BENCH(fn, reps)            \
    BENCHMARK(fn)                       \
        ->Iterations(1)                 \
        ->Repetitions(reps)             \
        ->Unit(benchmark::kMillisecond) \
        ->UseRealTime()                 \
        ->ComputeStatistics("p95", p95) \
        ->ReportAggregatesOnly(true)

PASS_BENCH(BM_HostCollectorsPass, 30);
PASS_BENCH(BM_CollectAll, 30);
PASS_BENCH(BM_LinuxExtensions, 15);
PASS_BENCH(BM_InstalledSoftware, 10);
PASS_BENCH(BM_TopProcesses, 10);
PASS_BENCH(BM_SocketTable, 20);
PASS_BENCH(BM_FailedUnits, 10);
PASS_BENCH(BM_LogSources, 20);
PASS_BENCH(BM_Containers, 10);

}  // namespace

BENCHMARK_MAIN();
