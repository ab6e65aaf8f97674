// The apt engine against apt alone, on one test-built repository in a private mount
// namespace (overlays over /etc, /usr and /var): a scan without a list refresh against
// `apt list --upgradable`, and an install of 10 packages against `apt-get install` of the
// same names. Needs root.
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>

#include <benchmark/benchmark.h>

#include <rmm_base/process.hpp>
#include <rmm_patching/linux_engine.hpp>

namespace {

namespace process = rmm_base::process;
std::filesystem::path g_work;

const std::vector<std::string> kTen = {"tenpkg0", "tenpkg1", "tenpkg2", "tenpkg3", "tenpkg4",
                                       "tenpkg5", "tenpkg6", "tenpkg7", "tenpkg8", "tenpkg9"};

rmm_patching::linux_types::EngineConfig config() {
    rmm_patching::linux_types::EngineConfig c;
    c.apt_stamp = g_work / "fresh-stamp";  // touched at set-up: no refresh
    c.updates_conf = g_work / "none.conf";
    c.reboot_marker = g_work / "reboot-required";
    c.reboot_pkgs = g_work / "reboot-required.pkgs";
    return c;
}

void run_or_die(process::Command cmd) {
    process::Limits limits;
    limits.deadline = std::nullopt;
    auto r = process::run(std::move(cmd), limits);
    if (!r || !r->status.success()) {
        std::cerr << "command failed: " << (r ? r->stderr_bytes : r.error().to_string()) << "\n";
        std::exit(1);
    }
}

void downgrade_ten() {
    std::vector<std::string> debs;
    for (const auto& n : kTen) debs.push_back((g_work / "debs" / (n + "_1.0_all.deb")).string());
    process::Command cmd{.program = "dpkg", .args = {"-i"}, .env = process::current_env()};
    cmd.args.insert(cmd.args.end(), debs.begin(), debs.end());
    run_or_die(std::move(cmd));
}

void BM_EngineScanNoRefresh(benchmark::State& state) {
    rmm_patching::linux_engine::LinuxPatchEngine engine(config());
    for (auto _ : state) {
        auto r = engine.scan_available();
        if (!r || r->empty()) state.SkipWithError("scan failed");
        benchmark::DoNotOptimize(r);
    }
}

void BM_AptListAlone(benchmark::State& state) {
    for (auto _ : state) {
        process::Command cmd{
            .program = "apt", .args = {"list", "--upgradable"}, .env = process::current_env()};
        process::env_set(cmd.env, "LC_ALL", "C");
        process::env_set(cmd.env, "DEBIAN_FRONTEND", "noninteractive");
        run_or_die(std::move(cmd));
    }
}

void BM_EngineInstallTen(benchmark::State& state) {
    rmm_patching::linux_engine::LinuxPatchEngine engine(config());
    for (auto _ : state) {
        state.PauseTiming();
        downgrade_ten();
        state.ResumeTiming();
        auto r = engine.install_patches(kTen);
        if (!r || r->size() != 10 || !(*r)[9].success) state.SkipWithError("install failed");
    }
}

void BM_AptGetInstallTenAlone(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        downgrade_ten();
        state.ResumeTiming();
        process::Command cmd{
            .program = "apt-get",
            .args = {"install", "--only-upgrade", "--assume-yes", "--no-install-recommends", "-o",
                     "Dpkg::Lock::Timeout=60", "-o", "Dpkg::Options::=--force-confdef", "-o",
                     "Dpkg::Options::=--force-confold", "--"},
            .env = process::current_env()};
        cmd.args.insert(cmd.args.end(), kTen.begin(), kTen.end());
        process::env_set(cmd.env, "LC_ALL", "C");
        process::env_set(cmd.env, "DEBIAN_FRONTEND", "noninteractive");
        run_or_die(std::move(cmd));
    }
}

BENCHMARK(BM_EngineScanNoRefresh)->Unit(benchmark::kMillisecond)->MinTime(3);
BENCHMARK(BM_AptListAlone)->Unit(benchmark::kMillisecond)->MinTime(3);
BENCHMARK(BM_EngineInstallTen)->Unit(benchmark::kMillisecond)->Iterations(8);
BENCHMARK(BM_AptGetInstallTenAlone)->Unit(benchmark::kMillisecond)->Iterations(8);

}  // namespace

int main(int argc, char** argv) {
    if (::geteuid() != 0 || ::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        std::cerr << "patching_bench needs root and a private mount namespace\n";
        return 1;
    }
    g_work = "/opt/patching-bench";  // on the namespace's tmpfs
    const std::string fixtures = std::string(RMM_SOURCE_DIR) + "/rmm-patching/tests/fixtures/";
    if (std::system((fixtures + "pkg_namespace.sh " + g_work.string()).c_str()) != 0 ||
        std::system((fixtures + "apt_repo.sh " + g_work.string()).c_str()) != 0) {
        std::cerr << "repository set-up failed\n";
        return 1;
    }
    std::ofstream(g_work / "fresh-stamp") << "";
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;  // the overlays and the repository vanish with this process's namespace
}
