// Firewall listing and change against real engines holding 200 rules, in a private network
// namespace (the process enters one before the first benchmark; run as root).
//
// Each agent operation is set against the same engine commands run back to back by one
// shell script, so the figure shows what the agent adds on top of the engine itself:
//  * collect: `collect_snapshot` (detection, then the listing and its parse);
//  * apply: detection, the adapter's snapshot, and its add (the new rule's id included).
// The rule added is removed again outside the timed part. A lone `nft -f` of the same rule
// is measured too, as the floor of one change.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include <rmm_base/process.hpp>
#include <rmm_firewall/firewall_writer.hpp>
#include <rmm_platform_linux/security/firewall.hpp>
#include <rmm_testing/net_ns.hpp>

namespace fw = rmm_platform_linux::security::firewall;
namespace fr = rmm_common::firewall;

namespace {

void sh(const std::string& script) {
    rmm_base::process::Command c{.program = "/bin/sh", .args = {"-c", script}};
    c.env = rmm_base::process::current_env();
    (void)rmm_base::process::run(c, {});
}

bool enter_namespace_once() {
    static const bool ok = [] {
        if (auto why = rmm_testing::enter_private_netns()) {
            std::fprintf(stderr, "firewall_bench: %s\n", why->c_str());
            return false;
        }
        return true;
    }();
    return ok;
}

// 200 rules on the engine, nothing on the other.
void load_nft() {
    std::string script =
        "iptables -F; nft flush ruleset; nft -f - <<'EOF'\n"
        "table inet filter {\n chain input {\n  type filter hook input priority "
        "0; policy accept;\n";
    for (int i = 0; i < 200; ++i)
        script += "  ip saddr 10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250) +
                  " tcp dport " + std::to_string(10000 + i) + " accept comment \"bench\"\n";
    script += " }\n}\nEOF\n";
    sh(script);
}
void load_iptables() {
    std::string script =
        "nft flush ruleset; iptables-restore <<'EOF'\n*filter\n:INPUT ACCEPT [0:0]\n";
    for (int i = 0; i < 200; ++i)
        script += "-A INPUT -s 10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250) +
                  " -p tcp -m tcp --dport " + std::to_string(10000 + i) +
                  " -m comment --comment bench -j ACCEPT\n";
    script += "COMMIT\nEOF\n";
    sh(script);
}

// What detection runs on a host where only the engine under test answers.
const char* kDetectScript =
    "which ufw >/dev/null; ufw status >/dev/null 2>&1; which firewall-cmd >/dev/null; "
    "firewall-cmd --state >/dev/null 2>&1; which nft >/dev/null; nft list ruleset >/dev/null; "
    "which iptables >/dev/null; ";

fr::FirewallRule bench_rule() {
    fr::FirewallRule r;
    r.chain = fr::FirewallChain::Input;
    r.action = fr::FirewallAction::Allow;
    r.protocol = fr::FirewallProtocol::Tcp;
    r.port = "22";
    r.comment = "bench";
    return r;
}

void BM_CollectAgent(benchmark::State& state, bool nft) {
    if (!enter_namespace_once()) return state.SkipWithError("no network namespace");
    nft ? load_nft() : load_iptables();
    for (auto _ : state) {
        auto snap = fw::collect_snapshot();
        if (!snap || snap->rule_count != 200) return state.SkipWithError("listing failed");
        benchmark::DoNotOptimize(snap);
    }
}
void BM_CollectShell(benchmark::State& state, bool nft) {
    if (!enter_namespace_once()) return state.SkipWithError("no network namespace");
    nft ? load_nft() : load_iptables();
    const std::string script = std::string(kDetectScript) + (nft ? "nft -a list ruleset >/dev/null"
                                                                 : "iptables-save >/dev/null");
    for (auto _ : state) sh(script);
}

void BM_ApplyAgent(benchmark::State& state, bool nft) {
    if (!enter_namespace_once()) return state.SkipWithError("no network namespace");
    nft ? load_nft() : load_iptables();
    const auto rule = bench_rule();
    for (auto _ : state) {
        const auto engine = fw::detect_engine();
        auto adapter = rmm_firewall::select_adapter(engine, fw::system_firewall_runner());
        auto snap = adapter->snapshot();
        auto id = adapter->add(rule);
        if (!snap || !id) return state.SkipWithError("apply failed");
        state.PauseTiming();
        (void)adapter->remove(*id);
        state.ResumeTiming();
    }
}
void BM_ApplyShell(benchmark::State& state, bool nft) {
    if (!enter_namespace_once()) return state.SkipWithError("no network namespace");
    nft ? load_nft() : load_iptables();
    const std::string script =
        std::string(kDetectScript) +
        (nft ? "nft list ruleset >/dev/null; nft --echo --handle add rule inet filter input tcp "
               "dport 22 accept comment '\"bench\"' >/dev/null"
             : "iptables-save >/dev/null; iptables -t filter -A INPUT "
               "-p tcp -m tcp --dport 22 -m comment --comment bench -j ACCEPT; iptables -t filter "
               "-L INPUT --line-numbers -n >/dev/null");
    const std::string undo = nft ? "nft delete rule inet filter input handle $(nft -a list chain "
                                   "inet filter input | grep 'dport 22 ' | sed 's/.*handle //')"
                                 : "iptables -D INPUT 201";
    for (auto _ : state) {
        sh(script);
        state.PauseTiming();
        sh(undo);
        state.ResumeTiming();
    }
}
void BM_LoneNftAdd(benchmark::State& state) {
    if (!enter_namespace_once()) return state.SkipWithError("no network namespace");
    load_nft();
    for (auto _ : state) {
        sh("echo 'add rule inet filter input tcp dport 22 accept' | nft -f -");
        state.PauseTiming();
        sh("nft delete rule inet filter input handle $(nft -a list chain inet filter input | grep "
           "'dport 22 ' | sed 's/.*handle //')");
        state.ResumeTiming();
    }
}

BENCHMARK_CAPTURE(BM_CollectAgent, nft, true)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_CollectShell, nft, true)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_CollectAgent, iptables, false)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_CollectShell, iptables, false)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_ApplyAgent, nft, true)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_ApplyShell, nft, true)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_ApplyAgent, iptables, false)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_ApplyShell, iptables, false)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0)
    ->UseRealTime();
BENCHMARK(BM_LoneNftAdd)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
