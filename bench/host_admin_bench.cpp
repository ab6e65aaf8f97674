// The process listing and a 10,000-entry directory listing of the host-administration
// operations, each beside the host's own tool doing the same work in the same run:
// `ps -eo pid,ppid,user,rss,nlwp,args` with 500 extra processes, and
// `ls -la --time-style=full-iso` on the directory. The tools' times include their start.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <vector>

#include <rmm_base/process.hpp>
#include <rmm_services_linux/file_dispatch.hpp>
#include <rmm_services_linux/process_dispatch.hpp>

namespace {

namespace fs = std::filesystem;
namespace process = rmm_base::process;

// 500 sleeping children for the life of the benchmark binary.
class ExtraProcesses {
  public:
    ExtraProcesses() {
        for (int i = 0; i < 500; ++i) {
            const pid_t pid = ::fork();
            if (pid == 0) {
                ::execlp("sleep", "sleep", "3600", static_cast<char*>(nullptr));
                ::_exit(127);
            }
            pids_.push_back(pid);
        }
    }
    ~ExtraProcesses() {
        for (pid_t p : pids_) ::kill(p, SIGKILL);
        for (pid_t p : pids_) ::waitpid(p, nullptr, 0);
    }

  private:
    std::vector<pid_t> pids_;
};

// A directory of 10,000 small files, removed at exit.
class BigDirectory {
  public:
    BigDirectory()
        : dir_(fs::temp_directory_path() / ("hostadmin-bench-" + std::to_string(::getpid()))) {
        fs::create_directories(dir_);
        for (int i = 0; i < 10000; ++i) std::ofstream(dir_ / ("file-" + std::to_string(i))) << i;
    }
    ~BigDirectory() {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    const fs::path& path() const { return dir_; }

  private:
    fs::path dir_;
};

ExtraProcesses& extra() {
    static ExtraProcesses e;
    return e;
}
BigDirectory& big_dir() {
    static BigDirectory d;
    return d;
}

void run_tool(benchmark::State& state, std::vector<std::string> argv) {
    for (auto _ : state) {
        process::Command cmd{.program = argv[0],
                             .args = std::vector<std::string>(argv.begin() + 1, argv.end()),
                             .env = process::current_env()};
        auto r = process::run(cmd);
        if (!r || !r->status.success()) state.SkipWithError("tool failed");
        benchmark::DoNotOptimize(r);
    }
}

void BM_ListProcesses(benchmark::State& state) {
    extra();
    for (auto _ : state) {
        auto doc = rmm_services_linux::process_dispatch::list_processes();
        benchmark::DoNotOptimize(doc);
    }
}
BENCHMARK(BM_ListProcesses)->Unit(benchmark::kMillisecond);

void BM_PsListing(benchmark::State& state) {
    extra();
    run_tool(state, {"ps", "-eo", "pid,ppid,user,rss,nlwp,args"});
}
BENCHMARK(BM_PsListing)->Unit(benchmark::kMillisecond);

void BM_ListDirectory10k(benchmark::State& state) {
    const std::string args = R"({"path":")" + big_dir().path().string() + R"("})";
    for (auto _ : state) {
        auto r = rmm_services_linux::file_dispatch::run_op("list", args);
        if (!r) state.SkipWithError("list failed");
        benchmark::DoNotOptimize(r);
    }
}
BENCHMARK(BM_ListDirectory10k)->Unit(benchmark::kMillisecond);

void BM_LsDirectory10k(benchmark::State& state) {
    run_tool(state, {"ls", "-la", "--time-style=full-iso", big_dir().path().string()});
}
BENCHMARK(BM_LsDirectory10k)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
