// A file backup through the agent's backup job against restic alone doing the same work
// (`cat config`, then `backup --json`), alternating rounds, each on a fresh pre-initialised
// repository and cache directory, the source tree in the page cache.
//
//   VELTRANE_BACKUP_BENCH_MB (default 1024) and VELTRANE_BACKUP_BENCH_FILES (default 100000)
//   size the source tree; VELTRANE_BACKUP_BENCH_ROUNDS (default 3) the rounds per side.
//
// Counters: the medians in seconds, agent/restic (goal <= 1.1) and agent/backup-alone.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <thread>

#include <boost/asio/this_coro.hpp>

#include "rmm_agent_api/replies.hpp"
#include "rmm_agent_api/time_source.hpp"
#include "rmm_backup/dispatch.hpp"
#include "rmm_base/process.hpp"
#include "rmm_base/rt/runtime.hpp"

namespace {

namespace fs = std::filesystem;
namespace bp = rmm_base::process;
using namespace std::chrono_literals;

long env_num(const char* name, long fallback) {
    const char* v = std::getenv(name);
    return v ? std::atol(v) : fallback;
}

class CountingPublisher final : public rmm_agent_api::EventPublisher {
  public:
    boost::asio::awaitable<tl::expected<void, rmm_agent_api::PublishError>> publish(
        std::string subject, rmm_agent_api::Bytes) override {
        std::lock_guard lk(mu_);
        subjects_.push_back(std::move(subject));
        co_return tl::expected<void, rmm_agent_api::PublishError>{};
    }
    std::int64_t max_payload() const override { return 1 << 20; }
    bool ended() const {
        std::lock_guard lk(mu_);
        for (const auto& s : subjects_)
            if (s.ends_with("backup_complete") || s.ends_with("backup_job_failed")) return true;
        return false;
    }
    bool completed() const {
        std::lock_guard lk(mu_);
        return !subjects_.empty() && subjects_.back().ends_with("backup_complete");
    }
    void clear() {
        std::lock_guard lk(mu_);
        subjects_.clear();
    }

  private:
    mutable std::mutex mu_;
    std::vector<std::string> subjects_;
};

bool restic(const std::vector<std::string>& args, const fs::path& cache) {
    bp::Command cmd{.program = "restic", .args = args, .env = bp::current_env()};
    bp::env_set(cmd.env, "RESTIC_PASSWORD", "bench-pw");
    bp::env_set(cmd.env, "RESTIC_CACHE_DIR", cache.string());
    auto out = bp::run(cmd, {.stdout_cap = 64 * 1024 * 1024, .deadline = std::chrono::minutes(30)});
    return out && out->status.success();
}

void make_tree(const fs::path& root, long total_mb, long files) {
    std::mt19937_64 rng(42);
    const std::size_t per_file =
        static_cast<std::size_t>(total_mb) * 1024 * 1024 / static_cast<std::size_t>(files);
    std::string buf(per_file, '\0');
    for (long i = 0; i < files; ++i) {
        const fs::path dir = root / ("d" + std::to_string(i / 1000));
        if (i % 1000 == 0) fs::create_directories(dir);
        for (std::size_t k = 0; k + 8 <= buf.size(); k += 8) {
            const auto v = rng();
            std::memcpy(&buf[k], &v, 8);
        }
        std::ofstream(dir / ("f" + std::to_string(i)), std::ios::binary)
            .write(buf.data(), static_cast<std::streamsize>(buf.size()));
    }
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

void BM_BackupAgentVsRestic(benchmark::State& state) {
    const long mb = env_num("VELTRANE_BACKUP_BENCH_MB", 1024);
    const long files = env_num("VELTRANE_BACKUP_BENCH_FILES", 100000);
    const long rounds = std::max(3L, env_num("VELTRANE_BACKUP_BENCH_ROUNDS", 3));
    char tmpl[] = "/var/tmp/backup-bench-XXXXXX";
    const fs::path dir = ::mkdtemp(tmpl);
    const fs::path src = dir / "src";
    make_tree(src, mb, files);
    // The template repository, initialised once and copied for every round.
    const fs::path tmpl_repo = dir / "template";
    if (!restic({"init", "-r", tmpl_repo.string()}, dir / "init-cache")) {
        state.SkipWithError("restic init failed");
        fs::remove_all(dir);
        return;
    }
    // Warm the page cache.
    restic({"backup", "-r", tmpl_repo.string(), "--dry-run", "--", src.string()},
           dir / "warm-cache");
    auto fresh = [&](const std::string& name) {
        fs::path repo = dir / name;
        fs::remove_all(repo);
        fs::copy(tmpl_repo, repo, fs::copy_options::recursive);
        fs::remove_all(dir / (name + "-cache"));
        return repo;
    };

    auto runtime = std::move(*rmm_base::rt::Runtime::create({}));
    auto publisher = std::make_shared<CountingPublisher>();
    rmm_backup::BackupConfig cfg;
    cfg.paths.state_dir = dir / "state";
    cfg.restic_program = "restic";
    cfg.link = std::make_shared<rmm_agent_api::LinkSlot>();
    cfg.link->set(std::make_shared<rmm_agent_api::LinkPublisher>(
        publisher, rmm_agent_api::Subjects{"t", "a"}));

    std::vector<double> agent, alone, backup_only;
    int n = 0;
    for (auto _ : state) {
        for (long r = 0; r < rounds; ++r) {
            // Agent: one backup job to its completion event.
            {
                const fs::path repo = fresh("agent");
                cfg.paths.cache_dir = dir / "agent-cache";
                auto feature = std::make_shared<rmm_backup::BackupFeature>(cfg);
                publisher->clear();
                rmm_protocol::BackupStartCommand start;
                char id[40];
                std::snprintf(id, sizeof id, "bbbbbbbb-0000-4000-8000-%012d", ++n);
                start.job_id = id;
                start.config_json = R"({"encryptionKey":"bench-pw","sourcePaths":[")" +
                                    src.string() +
                                    R"("],"storageCredentials":{"provider":"local","localPath":")" +
                                    repo.string() + R"("}})";
                const auto t0 = std::chrono::steady_clock::now();
                runtime->block_on([feature, publisher, start]() -> boost::asio::awaitable<void> {
                    rmm_protocol::CommandEnvelope env;
                    rmm_agent_api::Subjects subjects{"t", "a"};
                    auto ex = co_await boost::asio::this_coro::executor;
                    rmm_agent_api::CommandContext ctx{env, ex, *publisher, subjects,
                                                      rmm_agent_api::system_time()};
                    auto op = feature->handle_start(ctx, start);
                    auto reply = co_await std::move(op);
                    static_cast<void>(reply);
                }());
                while (!publisher->ended()) std::this_thread::sleep_for(2ms);
                agent.push_back(
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
                if (!publisher->completed()) state.SkipWithError("the agent's backup failed");
            }
            // restic alone: the probe and the backup.
            {
                const fs::path repo = fresh("alone");
                const fs::path cache = dir / "alone-cache";
                const auto t0 = std::chrono::steady_clock::now();
                restic({"-r", repo.string(), "cat", "config"}, cache);
                const auto t1 = std::chrono::steady_clock::now();
                const bool ok =
                    restic({"-r", repo.string(), "backup", "--json", "--", src.string()}, cache);
                const auto t2 = std::chrono::steady_clock::now();
                if (!ok) state.SkipWithError("restic backup failed");
                alone.push_back(std::chrono::duration<double>(t2 - t0).count());
                backup_only.push_back(std::chrono::duration<double>(t2 - t1).count());
            }
        }
    }
    state.counters["agent_median_s"] = median(agent);
    state.counters["restic_median_s"] = median(alone);
    state.counters["backup_only_median_s"] = median(backup_only);
    state.counters["agent_vs_restic"] = median(agent) / median(alone);
    state.counters["agent_vs_backup_only"] = median(agent) / median(backup_only);
    runtime.reset();
    fs::remove_all(dir);
}

BENCHMARK(BM_BackupAgentVsRestic)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
