// The idle daemon's footprint beside node_exporter's, measured in one run: the enrolled,
// connected daemon (real binary, private mount and network namespaces, nats-server and the
// fake control plane) and prometheus-node-exporter (on loopback, scraped once), each started
// from a private copy of its binary so that no page counts as shared with another process.
//
// 12 s after each is up: RSS, USS (private clean + dirty), PSS and anonymous memory of both
// from /proc/<pid>/smaps_rollup, their threads, and the ratios agent/exporter. Then, a minute
// after the start-up patch scan is over, the daemon's CPU (its own and its reaped children's, such
// as the inventory programs) and its memory (USS sampled every 30 s: the peak, with its mappings,
// and the last reading) over a window of minutes (10 by default; VAS_BENCH_FOOTPRINT_MINUTES sets
// another), and last the programs it runs, traced with strace over
// VAS_BENCH_FOOTPRINT_TRACE_SECONDS (180 by default; 0 skips the trace) and printed per
// minute. Needs root, prometheus-node-exporter (scripts/install-deps.sh test installs it) and
// strace for the trace.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <rmm_base/http.hpp>
#include <rmm_testing/agent_world.hpp>
#include <rmm_testing/net_ns.hpp>

#include <rmm_testing/temp_dir.hpp>
#include "proc_stat.hpp"

extern char** environ;

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kExporter = "/usr/bin/prometheus-node-exporter";
constexpr const char* kExporterAddress = "127.0.0.1:19109";

using bench::cpu_seconds;

struct Memory {
    double rss = 0, uss = 0, pss = 0, anon = 0;  // MiB
    int threads = 0;
};

// The "<key>: N kB" lines of /proc/<pid>/smaps_rollup, and the thread count of its status.
Memory memory_of(pid_t pid) {
    std::map<std::string, double> kb;
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
    std::string line;
    while (std::getline(in, line)) {
        const auto colon = line.find(':');
        if (colon == std::string::npos || line.find(" kB") == std::string::npos) continue;
        kb[line.substr(0, colon)] = std::stod(line.substr(colon + 1));
    }
    Memory m;
    m.rss = kb["Rss"] / 1024.0;
    m.pss = kb["Pss"] / 1024.0;
    m.uss = (kb["Private_Clean"] + kb["Private_Dirty"]) / 1024.0;
    m.anon = kb["Anonymous"] / 1024.0;
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    while (std::getline(status, line)) {
        if (line.rfind("Threads:", 0) == 0) m.threads = std::stoi(line.substr(8));
    }
    return m;
}

// Starts `argv` with its output going to `log`.
// Resident MiB by mapped file (anonymous mappings under their bracketed names), largest
// first, from /proc/<pid>/smaps.
std::vector<std::pair<std::string, double>> resident_by_mapping(pid_t pid) {
    std::map<std::string, double> kb;
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps");
    std::string line;
    std::string current;
    while (std::getline(in, line)) {
        if (line.empty()) continue;
        if (line.find(':') == std::string::npos || line.find('-') < line.find(' ')) {
            // A mapping's head: "start-end perms offset dev inode [path]".
            std::istringstream head(line);
            std::string field;
            for (int i = 0; i < 5 && head >> field; ++i) {
            }
            std::string path;
            std::getline(head >> std::ws, path);
            current = path.empty() ? "[anon]" : fs::path(path).filename().string();
            continue;
        }
        if (line.rfind("Rss:", 0) == 0) kb[current] += std::stod(line.substr(4));
    }
    std::vector<std::pair<std::string, double>> out;
    for (const auto& [name, k] : kb) out.emplace_back(name, k / 1024.0);
    std::sort(out.begin(), out.end(),
              [](const auto& a, const auto& b) { return a.second > b.second; });
    return out;
}

pid_t spawn(const std::vector<std::string>& argv, const fs::path& log) {
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(),
                                       O_WRONLY | O_CREAT | O_APPEND, 0600);
    ::posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    ::posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

void stop(pid_t pid) {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
}

// A private copy of `binary` in `dir`, executable.
std::string private_copy(const fs::path& dir, const std::string& binary) {
    const fs::path copy = dir / fs::path(binary).filename();
    fs::copy_file(binary, copy, fs::copy_options::overwrite_existing);
    fs::permissions(copy, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
    return copy.string();
}

bool scrape_exporter() {
    rmm_base::http::ClientOptions options;
    options.timeout = 10s;
    options.disable_proxy = true;
    options.max_body_bytes = 16 * 1024 * 1024;
    auto client = rmm_base::http::Client::create(options);
    if (!client) return false;
    for (int i = 0; i < 100; ++i) {
        auto resp = client->send(
            rmm_base::http::Request::get(std::string("http://") + kExporterAddress + "/metrics"));
        if (resp && resp->is_success()) return true;
        std::this_thread::sleep_for(100ms);
    }
    return false;
}

// The programs the traced process tree executed, by base name, from strace's output file.
std::map<std::string, int> programs_in(const fs::path& trace) {
    std::map<std::string, int> counts;
    std::ifstream in(trace);
    std::string line;
    while (std::getline(in, line)) {
        const auto call = line.find("execve(\"");
        if (call == std::string::npos || line.find("= 0") == std::string::npos) continue;
        const auto start = call + 8;
        const auto end = line.find('"', start);
        if (end == std::string::npos) continue;
        ++counts[fs::path(line.substr(start, end - start)).filename().string()];
    }
    return counts;
}

int env_int(const char* name, int fallback) {
    const char* v = std::getenv(name);
    return v != nullptr ? std::max(0, std::atoi(v)) : fallback;
}

void print_memory(const char* who, const Memory& m) {
    std::printf(
        "%-14s RSS %6.2f MiB  USS %6.2f MiB  PSS %6.2f MiB  anonymous %6.2f MiB  "
        "threads %d\n",
        who, m.rss, m.uss, m.pss, m.anon, m.threads);
}

void BM_IdleFootprintBesideNodeExporter(benchmark::State& state) {
    if (::access(kExporter, X_OK) != 0) {
        state.SkipWithError("prometheus-node-exporter is not installed");
        return;
    }
    if (auto why = rmm_testing::enter_private_netns()) {
        state.SkipWithError(why->c_str());
        return;
    }
    const int minutes = env_int("VAS_BENCH_FOOTPRINT_MINUTES", 10);
    const int trace_seconds = env_int("VAS_BENCH_FOOTPRINT_TRACE_SECONDS", 180);
    for (auto _ : state) {
        rmm_testing::TempDir bins;
        rmm_testing::AgentWorldOptions options;
        options.program = private_copy(bins.path(), VAS_BINARY);
        options.log_filter = "info";
        rmm_testing::AgentWorld world(options);
        if (!world.start() || !world.notify().wait_for("READY=1", 120s) ||
            !world.agent().wait_for_stdout("daemon.nats.up", 60s)) {
            state.SkipWithError("the daemon did not come up");
            return;
        }
        const pid_t agent = world.agent().pid();
        const pid_t exporter = spawn({private_copy(bins.path(), kExporter),
                                      std::string("--web.listen-address=") + kExporterAddress},
                                     bins.path() / "exporter.log");
        if (exporter <= 0 || !scrape_exporter()) {
            stop(exporter);
            state.SkipWithError("prometheus-node-exporter did not answer");
            return;
        }
        std::this_thread::sleep_for(12s);
        const Memory a = memory_of(agent);
        const Memory e = memory_of(exporter);
        stop(exporter);
        std::printf("agent resident by mapping (MiB):");
        for (const auto& [name, mb] : resident_by_mapping(agent))
            if (mb >= 0.05) std::printf(" %s %.2f", name.c_str(), mb);
        std::printf("\n");
        print_memory("agent", a);
        print_memory("node_exporter", e);
        state.counters["rss_mb"] = a.rss;
        state.counters["uss_mb"] = a.uss;
        state.counters["threads"] = a.threads;
        if (e.rss > 0) state.counters["rss_ratio"] = a.rss / e.rss;
        if (e.uss > 0) state.counters["uss_ratio"] = a.uss / e.uss;
        if (e.pss > 0) state.counters["pss_ratio"] = a.pss / e.pss;
        if (e.anon > 0) state.counters["anon_ratio"] = a.anon / e.anon;

        // The idle window starts once the start-up patch scan (due 120 s after start, then
        // daily) is over, so that it holds the minutes the daemon spends most of its life in,
        // and a minute later: the daemon gives back the code pages the scan ran within the
        // minute (every minute), and those belong to the scan, not to the idle minutes.
        const auto give_up = std::chrono::steady_clock::now() + 300s;
        for (;;) {
            const std::string out = world.agent().stdout_text();
            if (out.find("patch_scan.emit_ok") != std::string::npos ||
                out.find("patch_collector.cycle_err") != std::string::npos)
                break;
            if (std::chrono::steady_clock::now() > give_up) {
                std::printf("the start-up patch scan was not seen to end\n");
                break;
            }
            std::this_thread::sleep_for(1s);
        }
        std::this_thread::sleep_for(65s);
        const double cpu0 = cpu_seconds(agent);
        const auto t0 = std::chrono::steady_clock::now();
        // Memory through the window: sampled every 30 s, the largest and the last reading.
        Memory peak;
        Memory last;
        std::vector<std::pair<std::string, double>> peak_mappings;
        double peak_at = 0;
        std::string uss_series;
        const auto end = t0 + std::chrono::minutes(minutes);
        while (std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_until(std::min(end, std::chrono::steady_clock::now() + 30s));
            last = memory_of(agent);
            char reading[16];
            std::snprintf(reading, sizeof reading, " %.2f", last.uss);
            uss_series += reading;
            if (last.rss > peak.rss) {
                peak = last;
                peak_mappings = resident_by_mapping(agent);
                peak_at =
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            }
        }
        const double wall =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        const double cpu = cpu_seconds(agent) - cpu0;
        state.counters["idle_cpu_pct_with_children"] = wall > 0 ? 100.0 * cpu / wall : 0;
        state.SetIterationTime(wall);
        print_memory("agent, peak", peak);
        std::printf("agent resident by mapping at the peak, %.0f s into the window (MiB):",
                    peak_at);
        for (const auto& [name, mb] : peak_mappings)
            if (mb >= 0.05) std::printf(" %s %.2f", name.c_str(), mb);
        std::printf("\n");
        print_memory("agent, last", last);
        std::printf("agent USS every 30 s (MiB):%s\n", uss_series.c_str());
        if (e.rss > 0) state.counters["peak_rss_ratio"] = peak.rss / e.rss;
        if (e.uss > 0) state.counters["peak_uss_ratio"] = peak.uss / e.uss;
        std::printf("agent resident by mapping at the end (MiB):");
        for (const auto& [name, mb] : resident_by_mapping(agent))
            if (mb >= 0.05) std::printf(" %s %.2f", name.c_str(), mb);
        std::printf("\n");

        if (trace_seconds > 0 && ::access("/usr/bin/strace", X_OK) == 0) {
            const fs::path trace = bins.path() / "exec.trace";
            const pid_t tracer = spawn({"/usr/bin/strace", "-f", "-qq", "-e", "trace=execve", "-o",
                                        trace.string(), "-p", std::to_string(agent)},
                                       bins.path() / "strace.log");
            std::this_thread::sleep_for(std::chrono::seconds(trace_seconds));
            ::kill(tracer, SIGINT);
            int status = 0;
            ::waitpid(tracer, &status, 0);
            std::printf("programs run per minute (over %d s):", trace_seconds);
            for (const auto& [name, count] : programs_in(trace))
                std::printf(" %s %.1f", name.c_str(), 60.0 * count / trace_seconds);
            std::printf("\n");
        }
        world.agent().signal(SIGTERM);
        (void)world.agent().wait_for_exit(60s);
    }
}

BENCHMARK(BM_IdleFootprintBesideNodeExporter)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
