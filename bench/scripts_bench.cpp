// A script run's start-up: Executor::execute() from its call to the first output chunk,
// against the same bash body started by the process layer, to its first byte. Both run as
// root; the run's group is a stand-in directory (no cgroup v2 controllers on the build
// machines), its progress goes nowhere. Also the time of one whole run of a trivial job.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>

#include <sys/wait.h>
#include <rmm_base/crypto.hpp>
#include <rmm_base/process.hpp>
#include <rmm_base/rt.hpp>
#include <rmm_base/sandbox/policy.hpp>
#include <rmm_base/sandbox/spawn.hpp>
#include <rmm_scripts/executor.hpp>
#include <rmm_testing/fake_control_plane.hpp>

namespace {

namespace fs = std::filesystem;
namespace ex = rmm_scripts::executor;
using Clock = std::chrono::steady_clock;

constexpr const char* kBody = "echo x\n";

rmm_base::rt::Runtime& runtime() {
    static auto rt = std::move(*rmm_base::rt::Runtime::create({4, 8}));
    return *rt;
}

fs::path work() {
    static const fs::path dir = [] {
        fs::path d = fs::temp_directory_path() / ("scripts-bench-" + std::to_string(::getpid()));
        fs::create_directories(d);
        return d;
    }();
    return dir;
}

struct FirstChunk {
    std::atomic<bool> seen{false};
    Clock::time_point at;
};

ex::Executor make_executor(const std::shared_ptr<FirstChunk>& first) {
    auto p =
        rmm_base::sandbox::policy::parse_policy(rmm_base::sandbox::policy::builtin_policy_yaml());
    auto cfg = ex::ExecutorConfig::with_defaults(
        std::make_shared<rmm_base::sandbox::types::Policy>(*p), nullptr, nullptr);
    cfg.transcripts_dir = (work() / "transcripts").string();
    const fs::path root = work() / "slice";
    cfg.make_scope = [root](const std::string&, const std::string& id,
                            const rmm_base::sandbox::types::CgroupLimits&)
        -> tl::expected<rmm_base::sandbox::cgroup::Scope, rmm_common::error::RmmError> {
        const fs::path d = root / ("execution-" + id + ".scope");
        fs::create_directories(d);
        std::ofstream(d / "cgroup.procs") << "";
        return rmm_base::sandbox::cgroup::Scope::adopt(d, id);
    };
    cfg.output_observer = [first](std::string_view) {
        if (!first->seen.exchange(true)) first->at = Clock::now();
    };
    return ex::Executor(std::move(cfg));
}

rmm_base::sandbox::types::ExecSpec spec() {
    rmm_base::sandbox::types::ExecSpec s;
    s.execution_id = "9b8c7d6e-5f40-4321-8abc-def012345678";
    s.body = kBody;
    s.body_sha256 = rmm_base::crypto::sha256_hex(s.body);
    s.target_user = "root";
    s.timeout_secs = 30;
    return s;
}

void BM_ExecuteToFirstChunk(benchmark::State& state) {
    auto first = std::make_shared<FirstChunk>();
    auto executor = make_executor(first);
    for (auto _ : state) {
        first->seen = false;
        const auto t0 = Clock::now();
        auto r = runtime().block_on(executor.execute(spec()));
        if (!r || !first->seen) {
            state.SkipWithError("run failed");
            return;
        }
        state.SetIterationTime(std::chrono::duration<double>(first->at - t0).count());
    }
}
BENCHMARK(BM_ExecuteToFirstChunk)->UseManualTime()->Unit(benchmark::kMicrosecond)->MinTime(2.0);

void BM_ProcessLayerToFirstByte(benchmark::State& state) {
    namespace process = rmm_base::process;
    for (auto _ : state) {
        auto body = [](Clock::time_point* first) -> boost::asio::awaitable<bool> {
            auto exr = co_await boost::asio::this_coro::executor;
            process::Command cmd{.program = "/bin/bash", .args = {"-c", kBody}, .env = {}};
            auto child = process::Child::spawn(exr, cmd);
            if (!child) co_return false;
            auto got = co_await child->read_some(process::Stream::Stdout);
            *first = Clock::now();
            auto waited = co_await child->wait();
            co_return got.has_value() && waited.has_value();
        };
        Clock::time_point first;
        const auto t0 = Clock::now();
        const bool ok = runtime().block_on(body(&first));
        if (!ok) {
            state.SkipWithError("spawn failed");
            return;
        }
        state.SetIterationTime(std::chrono::duration<double>(first - t0).count());
    }
}
BENCHMARK(BM_ProcessLayerToFirstByte)->UseManualTime()->Unit(benchmark::kMicrosecond)->MinTime(2.0);

// Both, alternately in one loop (the machine's load drifts between separate benchmarks):
// the mean of each and their ratio as counters.
void BM_FirstOutputRatio(benchmark::State& state) {
    namespace process = rmm_base::process;
    auto first = std::make_shared<FirstChunk>();
    auto executor = make_executor(first);
    double exec_s = 0, proc_s = 0;
    std::int64_t n = 0;
    for (auto _ : state) {
        first->seen = false;
        const auto t0 = Clock::now();
        auto r = runtime().block_on(executor.execute(spec()));
        if (!r || !first->seen) {
            state.SkipWithError("run failed");
            return;
        }
        exec_s += std::chrono::duration<double>(first->at - t0).count();
        auto body = [](Clock::time_point* at) -> boost::asio::awaitable<bool> {
            auto exr = co_await boost::asio::this_coro::executor;
            process::Command cmd{.program = "/bin/bash", .args = {"-c", kBody}, .env = {}};
            auto child = process::Child::spawn(exr, cmd);
            if (!child) co_return false;
            auto got = co_await child->read_some(process::Stream::Stdout);
            *at = Clock::now();
            auto waited = co_await child->wait();
            co_return got.has_value() && waited.has_value();
        };
        Clock::time_point at;
        const auto t1 = Clock::now();
        if (!runtime().block_on(body(&at))) {
            state.SkipWithError("spawn failed");
            return;
        }
        proc_s += std::chrono::duration<double>(at - t1).count();
        ++n;
    }
    if (n == 0) return;
    state.counters["execute_us"] = exec_s / static_cast<double>(n) * 1e6;
    state.counters["process_us"] = proc_s / static_cast<double>(n) * 1e6;
    state.counters["ratio"] = exec_s / proc_s;
}
BENCHMARK(BM_FirstOutputRatio)->Unit(benchmark::kMillisecond)->MinTime(4.0)->UseRealTime();

// The launcher alone: spawn() to the first byte of the child's standard output.
void BM_LauncherToFirstByte(benchmark::State& state) {
    auto p =
        rmm_base::sandbox::policy::parse_policy(rmm_base::sandbox::policy::builtin_policy_yaml());
    const fs::path dir = work() / "slice" / "execution-launcher.scope";
    fs::create_directories(dir);
    std::ofstream(dir / "cgroup.procs") << "";
    auto scope = rmm_base::sandbox::cgroup::Scope::adopt(dir, "launcher");
    const auto s = spec();
    for (auto _ : state) {
        const auto t0 = Clock::now();
        auto child = rmm_base::sandbox::spawn::spawn(p->execution, s, scope, "/bin/bash");
        if (!child) {
            state.SkipWithError("spawn failed");
            return;
        }
        char c;
        (void)::read(child->stdout_fd.get(), &c, 1);
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
        siginfo_t info{};
        ::waitid(P_PIDFD, static_cast<id_t>(child->pidfd.get()), &info, WEXITED);
    }
}
BENCHMARK(BM_LauncherToFirstByte)->UseManualTime()->Unit(benchmark::kMicrosecond)->MinTime(2.0);

// One whole run (launch, output, clean-up, transcript closed) of a trivial job.
void BM_ExecuteWholeRun(benchmark::State& state) {
    auto executor = make_executor(std::make_shared<FirstChunk>());
    for (auto _ : state) {
        auto r = runtime().block_on(executor.execute(spec()));
        if (!r) {
            state.SkipWithError("run failed");
            return;
        }
    }
}
BENCHMARK(BM_ExecuteWholeRun)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

class StaticTokens final : public rmm_scripts::api::TokenProvider {
  public:
    boost::asio::awaitable<tl::expected<std::string, rmm_common::error::RmmError>> get_token()
        override {
        co_return std::string("tok");
    }
};

// One poll of a trivial job against the fake control plane: fetch, run, read back, post.
void BM_PollToResult(benchmark::State& state) {
    rmm_testing::FakeControlPlane cp;
    std::atomic<int> n{0};
    cp.route("GET", "/api/remote/agents/b1/scripts/pending",
             [&](const rmm_testing::RecordedRequest&) {
                 char id[40];
                 std::snprintf(id, sizeof id, "1a2b3c4d-0000-4000-8000-%012d", ++n);
                 return rmm_testing::FakeResponse::json(
                     200, std::string(R"([{"id":")") + id +
                              R"(","shell":"bash","content":"echo x","run_as":"system"}])");
             });
    cp.respond("POST", "/api/remote/agents/b1/scripts/",
               rmm_testing::FakeResponse::json(200, "{}"));
    auto base = make_executor(std::make_shared<FirstChunk>()).config();
    base.api = *rmm_scripts::api::ApiClient::create(cp.base_url() + "/api",
                                                    std::make_shared<StaticTokens>());
    ex::Executor executor(base);
    for (auto _ : state) {
        auto r = runtime().block_on(executor.poll_once("b1"));
        if (!r || r->size() != 1) {
            state.SkipWithError("poll failed");
            return;
        }
    }
    cp.stop();
}
BENCHMARK(BM_PollToResult)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
