// The daemon's file watchers against a plain inotify reference, in one world: the real
// binary in private mount and network namespaces (tmpfs over its /srv, file integrity on
// /srv/bench, the ransomware guard on its default /srv), nats-server and the harness peer.
// The reference in the same run is `inotifywait -m -r -e close_write --format %w%f` on the
// same tree (through /proc/<pid>/root), each line it prints published by this bench through
// libnats to the same subscriber. Files are written by the storm program. Needs root.
//
// BM_CloseToReceipt: known files overwritten in place, 40 a second (one close_write each:
// under 100 events a second, the watchers' own rate limit); for each, the time from the
// return of its close to the harness peer's receipt of the agent's fim_event "modified" and
// of the reference's line. Counters: agent_median_us, reference_median_us, agent_p90_us,
// reference_p90_us, median_ratio (bound: at most 1.5).
//
// BM_BurstCpuPerEvent: 10,000 new files written at once; the CPU time (schedstat, every
// thread) the daemon spends until it is idle again (its idle rate measured before and taken
// off) and inotifywait until it has printed every file, per file's close. The daemon's
// watchers admit 100 inotify events a second and drop the rest. Counters:
// agent_cpu_us_per_event, reference_cpu_us_per_event, cpu_ratio (bound: at most 5),
// reference_events.
#include <benchmark/benchmark.h>

#include <dirent.h>
#include <fcntl.h>
#include <nats/nats.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <rmm_protocol/agent_event.hpp>
#include <rmm_protocol/codec.hpp>
#include <rmm_testing/agent_world.hpp>
#include <rmm_testing/net_ns.hpp>

extern char** environ;

namespace {

using namespace std::chrono_literals;
using rmm_testing::AgentWorld;

// The files of the paced run: made before the daemon starts, overwritten during the run.
constexpr const char* kPacedFiles = "--ext txt --files 240 --dirs 2";

std::int64_t monotonic_ns() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// Time on CPU of every thread of the process, in nanoseconds (first field of schedstat).
std::int64_t schedstat_ns(pid_t pid) {
    std::int64_t total = 0;
    const std::string dir = "/proc/" + std::to_string(pid) + "/task";
    DIR* d = ::opendir(dir.c_str());
    if (!d) return 0;
    while (auto* e = ::readdir(d)) {
        if (e->d_name[0] == '.') continue;
        std::ifstream in(dir + "/" + e->d_name + "/schedstat");
        std::int64_t ns = 0;
        if (in >> ns) total += ns;
    }
    ::closedir(d);
    return total;
}

double percentile(std::vector<double> v, double q) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size())))];
}

// Receipt times (monotonic ns) by path, filled by a thread reading one subscription.
class Receipts {
  public:
    void add(std::string path, std::int64_t at) {
        std::lock_guard lock(mu_);
        times_.emplace(std::move(path), at);
    }
    std::size_t size() const {
        std::lock_guard lock(mu_);
        return times_.size();
    }
    std::map<std::string, std::int64_t> take() {
        std::lock_guard lock(mu_);
        return std::exchange(times_, {});
    }

  private:
    mutable std::mutex mu_;
    std::map<std::string, std::int64_t> times_;
};

// inotifywait on the tree, its lines published on `subject` by a libnats connection of its
// own (no flush per message, as the agent's publisher does).
class Reference {
  public:
    Reference(const std::string& root, const std::string& url, const std::string& creds,
              std::string subject, std::string strip)
        : subject_(std::move(subject)), strip_(std::move(strip)) {
        natsOptions* opts = nullptr;
        natsOptions_Create(&opts);
        natsOptions_SetURL(opts, url.c_str());
        natsOptions_SetUserCredentialsFromFiles(opts, creds.c_str(), nullptr);
        natsStatus s = NATS_OK;
        for (int i = 0; i < 5; ++i) {  // a refused nonce signature now and then (libnats 3.4)
            s = natsConnection_Connect(&nc_, opts);
            if (s != NATS_CONNECTION_AUTH_FAILED) break;
        }
        natsOptions_Destroy(opts);
        if (s != NATS_OK) {
            error_ = "reference publisher cannot connect";
            return;
        }
        int out[2];
        int err[2];
        if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
            error_ = "pipe";
            return;
        }
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        posix_spawn_file_actions_adddup2(&fa, err[1], 2);
        std::vector<std::string> args = {"inotifywait", "-m",       "-r",   "-e",
                                         "close_write", "--format", "%w%f", root};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (::posix_spawnp(&pid_, "inotifywait", &fa, nullptr, argv.data(), environ) != 0) {
            error_ = "inotifywait cannot be started";
            pid_ = -1;
        }
        posix_spawn_file_actions_destroy(&fa);
        ::close(out[1]);
        ::close(err[1]);
        out_ = ::fdopen(out[0], "r");
        err_ = ::fdopen(err[0], "r");
        if (pid_ < 0) return;
        // "Watches established." on standard error once the tree is watched.
        char line[4096];
        while (std::fgets(line, sizeof line, err_)) {
            if (std::string(line).find("Watches established") != std::string::npos) break;
        }
        reader_ = std::thread([this] { read_lines(); });
    }
    ~Reference() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
        if (reader_.joinable()) reader_.join();
        if (out_) std::fclose(out_);
        if (err_) std::fclose(err_);
        if (nc_) natsConnection_Destroy(nc_);
    }
    const std::string& error() const { return error_; }
    pid_t pid() const { return pid_; }

  private:
    void read_lines() {
        char line[4096];
        while (std::fgets(line, sizeof line, out_)) {
            std::string path(line);
            if (!path.empty() && path.back() == '\n') path.pop_back();
            if (path.rfind(strip_, 0) == 0) path.erase(0, strip_.size());
            natsConnection_Publish(nc_, subject_.c_str(), path.data(),
                                   static_cast<int>(path.size()));
        }
    }

    std::string subject_;
    std::string strip_;
    std::string error_;
    natsConnection* nc_ = nullptr;
    pid_t pid_ = -1;
    FILE* out_ = nullptr;
    FILE* err_ = nullptr;
    std::thread reader_;
};

// The world, the reference and the two receiving threads, for one benchmark.
class WatchersWorld {
  public:
    WatchersWorld() {
        rmm_testing::AgentWorldOptions options;
        options.program = VAS_BINARY;
        options.log_filter = "info";
        options.setup = {
            "mount -t tmpfs -o mode=0755,size=512m tmpfs /srv",
            "mkdir -p /srv/bench/paced /srv/bench/burst/dir0 /srv/bench/burst/dir1 "
            "/srv/bench/burst/dir2 /srv/bench/burst/dir3",
            std::string(VAS_STORM) + " /srv/bench/paced " + kPacedFiles + " --no-encrypt"};
        world_ = std::make_unique<AgentWorld>(options);
        world_->stage_file("/etc/opt/veltrane/agent-server/fim-paths.yaml",
                           "enabled: true\npaths: [/srv/bench]\n");
        agent_sub_ = world_->peer().subscribe(AgentWorld::subject("event.fim_event"));
        ref_sub_ = world_->peer().subscribe(AgentWorld::subject("event.bench_reference"));
        if (!world_->start() || !world_->notify().wait_for("READY=1", 120s) ||
            !world_->agent().wait_for_stdout("fim.started", 60s) ||
            !world_->agent().wait_for_stdout("ransomware_guard.started", 60s)) {
            error_ = "the daemon did not come up";
            return;
        }
        std::this_thread::sleep_for(1s);  // the watches follow the start-up lines
        root_ = world_->agent_path("/srv/bench").string();
        prefix_ = root_.substr(0, root_.size() - std::string("/srv/bench").size());
        reference_ = std::make_unique<Reference>(
            root_, world_->nats().client_url(), (world_->dir() / "harness.creds").string(),
            AgentWorld::subject("event.bench_reference"), prefix_);
        if (!reference_->error().empty()) {
            error_ = reference_->error();
            return;
        }
        receivers_.emplace_back([this] { receive(agent_sub_, agent_, true); });
        receivers_.emplace_back([this] { receive(ref_sub_, reference_receipts_, false); });
    }
    ~WatchersWorld() {
        stop_ = true;
        for (auto& t : receivers_) t.join();
        reference_.reset();
        if (world_ && world_->agent().pid() > 0) {
            world_->agent().signal(SIGTERM);
            (void)world_->agent().wait_for_exit(60s);
        }
    }
    const std::string& error() const { return error_; }
    pid_t agent_pid() { return world_->agent().pid(); }
    pid_t reference_pid() const { return reference_->pid(); }
    Receipts& agent() { return agent_; }
    Receipts& reference() { return reference_receipts_; }

    // Runs the storm program below /srv/bench/<dir>; close times (monotonic ns) by the
    // path the agent sees.
    std::map<std::string, std::int64_t> storm(const std::string& dir, const std::string& args) {
        const std::string cmd =
            std::string(VAS_STORM) + " " + root_ + "/" + dir + " --trace " + args;
        std::map<std::string, std::int64_t> closes;
        FILE* p = ::popen(cmd.c_str(), "r");
        if (!p) return closes;
        char line[4096];
        while (std::fgets(line, sizeof line, p)) {
            std::istringstream in(line);
            std::string phase, path;
            std::int64_t at = 0;
            if (in >> phase >> path >> at && path.rfind(prefix_, 0) == 0)
                closes.emplace(path.substr(prefix_.size()), at);
        }
        ::pclose(p);
        return closes;
    }

  private:
    void receive(std::size_t sub, Receipts& into, bool agent) {
        while (!stop_) {
            auto m = world_->peer().next(sub, 100ms);
            if (!m) continue;
            const std::int64_t at = monotonic_ns();
            if (!agent) {
                into.add(m->data, at);
                continue;
            }
            const auto ev =
                rmm_protocol::codec::decode<rmm_protocol::AgentEvent>(rmm_protocol::ByteSpan(
                    reinterpret_cast<const std::uint8_t*>(m->data.data()), m->data.size()));
            if (!ev || !ev->event) continue;
            if (const auto* f = std::get_if<rmm_protocol::FimEvent>(&*ev->event))
                into.add(f->path, at);
        }
    }

    std::unique_ptr<AgentWorld> world_;
    std::unique_ptr<Reference> reference_;
    std::size_t agent_sub_ = 0;
    std::size_t ref_sub_ = 0;
    std::string root_;
    std::string prefix_;
    std::string error_;
    Receipts agent_;
    Receipts reference_receipts_;
    std::atomic<bool> stop_{false};
    std::vector<std::thread> receivers_;
};

// Waits until `r` holds `n` entries, or nothing new arrived for `quiet`.
void await_count(Receipts& r, std::size_t n, std::chrono::seconds quiet) {
    std::size_t last = r.size();
    auto changed = std::chrono::steady_clock::now();
    while (r.size() < n && std::chrono::steady_clock::now() - changed < quiet) {
        std::this_thread::sleep_for(20ms);
        if (r.size() != last) {
            last = r.size();
            changed = std::chrono::steady_clock::now();
        }
    }
}

// Enters a private network namespace; when that cannot be done, skips with the reason.
bool skip_without_netns(benchmark::State& state) {
    auto why = rmm_testing::enter_private_netns();
    if (why) state.SkipWithError(why->c_str());
    return why.has_value();
}

// Skips when the world did not come up, with its error.
bool skip_if_not_ready(benchmark::State& state, const WatchersWorld& w) {
    if (!w.error().empty()) state.SkipWithError(w.error().c_str());
    return !w.error().empty();
}

void BM_CloseToReceipt(benchmark::State& state) {
    if (skip_without_netns(state)) return;
    WatchersWorld w;
    if (skip_if_not_ready(state, w)) return;
    for (auto _ : state) {
        // The files made before the daemon started, overwritten with new content.
        const auto closes =
            w.storm("paced", std::string(kPacedFiles) + " --encrypt-only --keep-names --rate 40");
        await_count(w.agent(), closes.size(), 10s);
        await_count(w.reference(), closes.size(), 10s);
        const auto agent = w.agent().take();
        const auto reference = w.reference().take();
        std::vector<double> a;
        std::vector<double> r;
        for (const auto& [path, closed] : closes) {
            if (auto it = agent.find(path); it != agent.end())
                a.push_back(static_cast<double>(it->second - closed) / 1000.0);
            if (auto it = reference.find(path); it != reference.end())
                r.push_back(static_cast<double>(it->second - closed) / 1000.0);
        }
        state.counters["files"] = static_cast<double>(closes.size());
        state.counters["agent_received"] = static_cast<double>(a.size());
        state.counters["reference_received"] = static_cast<double>(r.size());
        state.counters["agent_median_us"] = percentile(a, 0.5);
        state.counters["reference_median_us"] = percentile(r, 0.5);
        state.counters["agent_p90_us"] = percentile(a, 0.9);
        state.counters["reference_p90_us"] = percentile(r, 0.9);
        const double ratio = percentile(a, 0.5) / std::max(percentile(r, 0.5), 1.0);
        state.counters["median_ratio"] = ratio;
        std::printf(
            "close-to-receipt median: agent %.0f us, reference %.0f us, ratio %.2f "
            "(bound 1.5): %s\n",
            percentile(a, 0.5), percentile(r, 0.5), ratio,
            ratio <= 1.5 && a.size() == closes.size() ? "within" : "OUTSIDE");
    }
}

void BM_BurstCpuPerEvent(benchmark::State& state) {
    if (skip_without_netns(state)) return;
    WatchersWorld w;
    if (skip_if_not_ready(state, w)) return;
    for (auto _ : state) {
        const pid_t agent_pid = w.agent_pid();
        const pid_t ref_pid = w.reference_pid();
        // The daemon's idle rate (heartbeats, timers), taken off its burst figure.
        const std::int64_t idle0 = schedstat_ns(agent_pid);
        const auto idle_t0 = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(3s);
        const double idle_ns_per_s =
            static_cast<double>(schedstat_ns(agent_pid) - idle0) /
            std::chrono::duration<double>(std::chrono::steady_clock::now() - idle_t0).count();

        const auto t0 = std::chrono::steady_clock::now();
        const std::int64_t agent0 = schedstat_ns(agent_pid);
        const std::int64_t ref0 = schedstat_ns(ref_pid);
        // 10,000 files (2,000 under each of five extensions), as fast as they can be written.
        const auto closes = w.storm(
            "burst", "--ext doc,xlsx,pdf,jpg,txt --files 2000 --dirs 4 --size 1024 --no-encrypt");
        await_count(w.reference(), closes.size(), 30s);
        // The daemon is done when a half second costs it no more than its idle rate.
        std::int64_t last = schedstat_ns(agent_pid);
        for (int i = 0; i < 120; ++i) {
            std::this_thread::sleep_for(500ms);
            const std::int64_t now = schedstat_ns(agent_pid);
            const bool idle = static_cast<double>(now - last) <= idle_ns_per_s * 0.5 + 1e6;
            last = now;
            if (idle) break;
        }
        const double wall =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        const double events = static_cast<double>(closes.size());
        const double agent_us =
            std::max(0.0, static_cast<double>(last - agent0) - idle_ns_per_s * wall) / 1000.0;
        const double ref_us = static_cast<double>(schedstat_ns(ref_pid) - ref0) / 1000.0;
        (void)w.agent().take();
        const auto reference = w.reference().take();
        state.counters["files"] = events;
        state.counters["agent_idle_us_per_s"] = idle_ns_per_s / 1000.0;
        state.counters["reference_events"] = static_cast<double>(reference.size());
        state.counters["agent_cpu_us_per_event"] = agent_us / events;
        state.counters["reference_cpu_us_per_event"] = ref_us / events;
        const double ratio = agent_us / std::max(ref_us, 1.0);
        state.counters["cpu_ratio"] = ratio;
        std::printf("CPU per event: agent %.2f us, inotifywait %.2f us, ratio %.2f (bound 5): %s\n",
                    agent_us / events, ref_us / events, ratio, ratio <= 5 ? "within" : "OUTSIDE");
    }
}

BENCHMARK(BM_CloseToReceipt)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BurstCpuPerEvent)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
