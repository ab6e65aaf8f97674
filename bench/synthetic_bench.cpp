// Synthetic probes against curl on the same targets, on this host's loopback:
// - one HTTPS probe to the kit's TLS fake against `curl`'s own time_total on the same URL
//   and CA (the test CA is bound over the system bundle in a private mount namespace, which
//   is where the probe looks);
// - one pass of 50 HTTP checks against 50 curl processes started at once (wall time).
// Each reports the medians and their ratio (probe / curl) as counters. Needs root.
#include <benchmark/benchmark.h>

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <rmm_base/http.hpp>
#include <rmm_base/rt.hpp>
#include <rmm_synthetic/executor.hpp>
#include <rmm_synthetic/loops.hpp>
#include <rmm_testing/fake_control_plane.hpp>
#include <rmm_testing/test_pki.hpp>

namespace {

namespace fs = std::filesystem;
using namespace rmm_synthetic;
using Clock = std::chrono::steady_clock;

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
}

double seconds_since(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

std::string run_text(const std::string& cmd) {
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr) return out;
    char buf[256];
    while (fgets(buf, sizeof buf, p) != nullptr) out += buf;
    pclose(p);
    return out;
}

struct TlsWorld {
    fs::path dir = fs::temp_directory_path() / ("synth-bench-" + std::to_string(getpid()));
    rmm_testing::TestPki pki = rmm_testing::TestPki::create(dir);
    std::unique_ptr<rmm_testing::FakeControlPlane> cp;
    // Made after the namespace, so that its threads live in it.
    std::unique_ptr<rmm_base::rt::Runtime> rt;
    bool ready = false;
    TlsWorld() {
        const char* bundle = "/etc/ssl/certs/ca-certificates.crt";
        if (unshare(CLONE_NEWNS) != 0 ||
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount(pki.root_cert.c_str(), bundle, nullptr, MS_BIND, nullptr) != 0)
            return;
        cp = std::make_unique<rmm_testing::FakeControlPlane>(
            rmm_testing::FakeTls{pki.leaf_chain, pki.leaf_key});
        cp->respond("GET", "/ok", rmm_testing::FakeResponse::text(200, "fine"));
        rt = *rmm_base::rt::Runtime::create();
        ready = true;
    }
    ~TlsWorld() {
        rt.reset();
        cp.reset();
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

void BM_HttpsProbeAgainstCurl(benchmark::State& state) {
    TlsWorld w;
    if (!w.ready) {
        state.SkipWithError("needs root for a private mount namespace");
        return;
    }
    const std::string url = w.cp->base_url() + "/ok";
    types::HttpCheck check;
    check.url = url;
    std::vector<double> probe, curl;
    const std::string curl_cmd =
        "curl -s -o /dev/null -w '%{time_total}' --cacert " + w.pki.root_cert.string() + " " + url;
    // Each probe is timed inside the runtime, as the run loop awaits it.
    auto timed = [&check]() -> boost::asio::awaitable<std::pair<double, bool>> {
        const auto t = Clock::now();
        auto op = executor::run_check(check, std::nullopt);
        auto o = co_await std::move(op);
        co_return std::pair<double, bool>{seconds_since(t), o.status == types::CheckStatus::Ok};
    };
    for (auto _ : state) {
        auto [seconds, ok] = w.rt->block_on(timed());
        if (!ok) {
            state.SkipWithError("probe failed");
            return;
        }
        probe.push_back(seconds);
        state.PauseTiming();
        curl.push_back(std::stod("0" + run_text(curl_cmd)));
        state.ResumeTiming();
    }
    // The HTTP client alone, on this thread (what the probe adds around it shows here).
    std::vector<double> bare;
    rmm_base::http::ClientOptions o;
    o.timeout = std::chrono::milliseconds(5000);
    o.disable_proxy = true;
    auto client = rmm_base::http::Client::create(o);
    for (int i = 0; i < 20; ++i) {
        const auto t = Clock::now();
        (void)client->send(rmm_base::http::Request::get(url));
        bare.push_back(seconds_since(t));
    }
    state.counters["client_median_ms"] = median(bare) * 1000;
    o.allowed_addresses = std::vector<std::string>{"127.0.0.1"};
    o.body_read_limit = 0;
    auto probe_like = rmm_base::http::Client::create(o);
    std::vector<double> like;
    for (int i = 0; i < 20; ++i) {
        const auto t = Clock::now();
        (void)probe_like->send(rmm_base::http::Request::get(url));
        like.push_back(seconds_since(t));
    }
    state.counters["probe_options_median_ms"] = median(like) * 1000;
    state.counters["probe_median_ms"] = median(probe) * 1000;
    state.counters["curl_median_ms"] = median(curl) * 1000;
    state.counters["ratio"] = median(curl) > 0 ? median(probe) / median(curl) : 0;
}

void BM_PassOf50AgainstCurlProcesses(benchmark::State& state) {
    auto rt = *rmm_base::rt::Runtime::create();
    rmm_testing::FakeControlPlane cp;
    cp.respond("GET", "/c", rmm_testing::FakeResponse::text(200, "fine"));
    std::vector<types::CheckDef> defs;
    for (int i = 0; i < 50; ++i) {
        types::CheckDef d;
        d.id = "c" + std::to_string(i);
        d.name = d.id;
        d.type = types::CheckType::Http;
        d.config = types::Json{{"url", cp.base_url() + "/c?i=" + std::to_string(i)}};
        defs.push_back(std::move(d));
    }
    std::string curls;
    for (int i = 0; i < 50; ++i)
        curls += "curl -s -o /dev/null '" + cp.base_url() + "/c?i=" + std::to_string(i) + "' & ";
    curls += "wait";
    std::vector<double> pass, procs;
    int round = 0;
    for (auto _ : state) {
        auto st = std::make_shared<state::SyntheticState>();
        st->apply_config(defs, "h" + std::to_string(++round));
        const auto t = Clock::now();
        rt->block_on(loops::run_pass(st, loops::LoopOptions{}));
        pass.push_back(seconds_since(t));
        for (const auto& r : st->snapshot_results())
            if (r.status != types::CheckStatus::Ok) {
                state.SkipWithError(("check failed: " + r.detail.value_or("")).c_str());
                return;
            }
        state.PauseTiming();
        const auto c = Clock::now();
        (void)std::system(curls.c_str());
        procs.push_back(seconds_since(c));
        state.ResumeTiming();
    }
    state.counters["pass_median_ms"] = median(pass) * 1000;
    state.counters["curl50_median_ms"] = median(procs) * 1000;
    state.counters["ratio"] = median(procs) > 0 ? median(pass) / median(procs) : 0;
}

}  // namespace

BENCHMARK(BM_HttpsProbeAgainstCurl)->Iterations(40)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PassOf50AgainstCurlProcesses)->Iterations(15)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
