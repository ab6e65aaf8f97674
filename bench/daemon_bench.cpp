// The running daemon's standing cost: CPU time (its own and its reaped children's, such as
// the inventory programs) and resident memory of an enrolled daemon with its NATS link,
// command websocket, heartbeats and the minute telemetry report, over a window of minutes
// (10 by default; VAS_BENCH_DAEMON_MINUTES sets another). Runs the real binary in private
// mount and network namespaces against nats-server and the fake control plane; needs root.
//
// Counters: cpu_pct_of_core (average over the window), cpu_pct_after_first_minute (the
// start-up pass of heartbeats and inventory left out), rss_mb_end, rss_mb_max, reports. The
// CPU seconds and the anonymous resident memory of each minute are printed as well (a
// steady climb of the latter would be a leak).
#include <benchmark/benchmark.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <rmm_testing/agent_world.hpp>
#include <rmm_testing/net_ns.hpp>

#include "proc_stat.hpp"

namespace {

using namespace std::chrono_literals;

using bench::cpu_seconds;

// A "<key>: N kB" line of /proc/<pid>/status, in MiB.
double status_mb(pid_t pid, const std::string& key) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(key + ":", 0) == 0) return std::stod(line.substr(key.size() + 1)) / 1024.0;
    }
    return 0;
}

double rss_mb(pid_t pid) {
    return status_mb(pid, "VmRSS");
}

void BM_DaemonStandingCost(benchmark::State& state) {
    if (auto why = rmm_testing::enter_private_netns()) {
        state.SkipWithError(why->c_str());
        return;
    }
    int minutes = 10;
    if (const char* m = std::getenv("VAS_BENCH_DAEMON_MINUTES"))
        minutes = std::max(1, std::atoi(m));
    for (auto _ : state) {
        rmm_testing::AgentWorldOptions options;
        // VAS_BENCH_DAEMON_PROGRAM runs a wrapper instead (a profiler that starts the binary).
        const char* wrapper = std::getenv("VAS_BENCH_DAEMON_PROGRAM");
        options.program = wrapper != nullptr ? wrapper : VAS_BINARY;
        options.log_filter = "info";
        rmm_testing::AgentWorld world(options);
        const auto reports =
            world.peer().subscribe(rmm_testing::AgentWorld::subject("event.telemetry"));
        if (!world.start() || !world.notify().wait_for("READY=1", 120s) ||
            !world.agent().wait_for_stdout("daemon.nats.up", 60s)) {
            state.SkipWithError("the daemon did not come up");
            return;
        }
        const pid_t pid = world.agent().pid();
        const double cpu0 = cpu_seconds(pid);
        const auto t0 = std::chrono::steady_clock::now();
        const auto end = t0 + std::chrono::minutes(minutes);
        double rss_max = 0;
        std::size_t published = 0;
        std::vector<double> per_minute;
        std::vector<double> anon_per_minute;
        double minute_start_cpu = cpu0;
        auto next_minute = t0 + 1min;
        while (std::chrono::steady_clock::now() < end) {
            rss_max = std::max(rss_max, rss_mb(pid));
            while (world.peer().next(reports, 1ms)) ++published;
            std::this_thread::sleep_for(1s);
            if (std::chrono::steady_clock::now() >= next_minute) {
                const double now_cpu = cpu_seconds(pid);
                per_minute.push_back(now_cpu - minute_start_cpu);
                anon_per_minute.push_back(status_mb(pid, "RssAnon"));
                minute_start_cpu = now_cpu;
                next_minute += 1min;
            }
        }
        const double wall =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        const double cpu = cpu_seconds(pid) - cpu0;
        while (world.peer().next(reports, 1ms)) ++published;
        state.SetIterationTime(wall);
        state.counters["cpu_pct_of_core"] = 100.0 * cpu / wall;
        state.counters["cpu_seconds"] = cpu;
        if (!per_minute.empty() && wall > 60) {
            state.counters["cpu_pct_after_first_minute"] =
                100.0 * (cpu - per_minute.front()) / (wall - 60);
        }
        std::printf("CPU seconds per minute:");
        for (double m : per_minute) std::printf(" %.2f", m);
        std::printf("\nAnonymous resident MiB at each minute:");
        for (double m : anon_per_minute) std::printf(" %.2f", m);
        std::printf("\n");
        state.counters["rss_mb_end"] = rss_mb(pid);
        state.counters["rss_mb_max"] = rss_max;
        state.counters["reports"] = static_cast<double>(published);
        world.agent().signal(SIGTERM);
        (void)world.agent().wait_for_exit(60s);
    }
}

BENCHMARK(BM_DaemonStandingCost)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
