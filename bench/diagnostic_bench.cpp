// Diagnostic bundles and compliance scans against reference tools in the same run:
//  - archive and checksum of a bundle's 13 members (a 100,000-line journal among them)
//    against `tar -czf` plus `sha256sum` of the same files; the redaction throughput, and
//    the line-by-line redaction of a file that does not parse as its blank lines grow;
//  - a compliance scan against lynis run alone, in alternating rounds.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <rmm_base/rt.hpp>
#include <rmm_compliance/runner.hpp>
#include <rmm_diagnostic/bundle.hpp>
#include <rmm_diagnostic/own_files.hpp>
#include <rmm_diagnostic/redaction.hpp>
#include <rmm_diagnostic/settings_keys.hpp>

namespace fs = std::filesystem;
namespace rd = rmm_diagnostic;

namespace {

fs::path temp_dir(const char* name) {
    std::string tmpl = std::string("/tmp/") + name + "-XXXXXX";
    return ::mkdtemp(tmpl.data());
}

std::string journal_text(std::size_t lines) {
    std::string out;
    out.reserve(lines * 130);
    for (std::size_t i = 0; i < lines; ++i) {
        out += "2026-12-14T10:";
        out += std::to_string(10 + i % 50);
        out +=
            ":00+0000 host veltrane-agent-server[4242]: {\"event\":\"telemetry.report.sent\","
            "\"seq\":";
        out += std::to_string(i);
        out += ",\"bytes\":";
        out += std::to_string(1000 + i % 977);
        out += "}\n";
    }
    return out;
}

std::vector<rd::types::BundleEntry> members() {
    static const char* const names[] = {
        "journal/agent-server.log", "config/config.yaml",      "config/policy.yaml",
        "identity/identity.json",   "cache/telemetry.jsonl",   "alerts/recent.jsonl",
        "sysinfo/uname.txt",        "sysinfo/lsb_release.txt", "sysinfo/free-h.txt",
        "sysinfo/df-h.txt",         "sysinfo/ss-tlnp.txt",     "sysinfo/systemctl-failed.txt",
        "sysinfo/dmesg-tail500.txt"};
    std::vector<rd::types::BundleEntry> out;
    for (const char* n : names) out.push_back({n, std::string(2000, 'x') + "\n"});
    out[0].data = journal_text(100000);
    return out;
}

double seconds_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

void BM_ArchiveAgainstTarAndSha256sum(benchmark::State& state) {
    const auto entries = members();
    const fs::path dir = temp_dir("diag-bench");
    const fs::path src = dir / "src";
    for (const auto& e : entries) {
        fs::create_directories((src / e.path).parent_path());
        std::ofstream(src / e.path, std::ios::binary) << e.data;
    }
    rd::types::BundleSpec spec;
    spec.output_dir = (dir / "out").string();
    double ours = 0, reference = 0;
    std::int64_t bytes = 0;
    for (auto _ : state) {
        auto t = std::chrono::steady_clock::now();
        auto r = rd::bundle::build_archive(entries, spec);
        ours += seconds_since(t);
        if (!r) state.SkipWithError(r.error().to_string().c_str());
        bytes += static_cast<std::int64_t>(r->size_bytes);
        fs::remove(r->path);
        t = std::chrono::steady_clock::now();
        const std::string cmd = "cd '" + src.string() + "' && tar -czf '" +
                                (dir / "ref.tar.gz").string() +
                                "' journal config identity cache alerts sysinfo && sha256sum '" +
                                (dir / "ref.tar.gz").string() + "' >/dev/null";
        if (std::system(cmd.c_str()) != 0) state.SkipWithError("tar failed");
        reference += seconds_since(t);
    }
    state.counters["agent_s"] = ours / static_cast<double>(state.iterations());
    state.counters["tar_sha256sum_s"] = reference / static_cast<double>(state.iterations());
    state.counters["ratio"] = ours / reference;
    state.counters["bundle_bytes"] =
        static_cast<double>(bytes) / static_cast<double>(state.iterations());
    std::error_code ec;
    fs::remove_all(dir, ec);
}
BENCHMARK(BM_ArchiveAgainstTarAndSha256sum)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_RedactJournal(benchmark::State& state) {
    auto p = rd::redaction::RedactionPipeline::default_pipeline();
    const std::string text = journal_text(100000);
    for (auto _ : state) {
        auto out = p->apply(text);
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_RedactJournal)->Unit(benchmark::kMillisecond);

// A configuration file that does not parse, redacted line by line: a block value followed by
// a run of N blank lines, then more of the value and a setting.
void BM_RedactUnparsedBlankRun(benchmark::State& state) {
    const auto blanks = static_cast<std::size_t>(state.range(0));
    std::string text = "broken: a: b\nsecret_key: |\n  line-one\n";
    text.append(blanks, '\n');
    text += "  line-two\nlog_level: info\n";
    const rd::redaction::OwnFile config{rd::redaction::kConfigReadableKeys};
    for (auto _ : state) {
        auto out = rd::redaction::redact_value_lines(text, config);
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_RedactUnparsedBlankRun)
    ->Unit(benchmark::kMillisecond)
    ->Arg(10000)
    ->Arg(20000)
    ->Arg(40000)
    ->Arg(160000)
    ->Arg(8 * 1024 * 1024 - 64);  // the largest file collected

// Each round runs lynis alone and one scan through the runner (progress parsed, report read
// and normalised), in alternating order.
void BM_ScanAgainstLynisAlone(benchmark::State& state) {
    const fs::path dir = temp_dir("scan-bench");
    rmm_compliance::runner::ScanConfig cfg;
    cfg.report_path = dir / "report.dat";
    // lynis is looked for on this process's PATH, as the agent's settings hand it in.
    if (const char* path = std::getenv("PATH")) cfg.path_env = path;
    cfg.args.insert(cfg.args.end(), {"--report-file", cfg.report_path.string(), "--log-file",
                                     (dir / "lynis.log").string()});
    std::string alone = "lynis";
    for (const auto& a : cfg.args) alone += " '" + a + "'";
    alone += " >/dev/null 2>&1";
    auto rt = rmm_base::rt::Runtime::create();
    double ours = 0, reference = 0;
    int round = 0;
    for (auto _ : state) {
        auto run_ours = [&] {
            const auto t = std::chrono::steady_clock::now();
            auto op =
                rmm_compliance::runner::scan_lynis(cfg, [](std::uint32_t, const std::string&) {});
            auto r = (*rt)->block_on(std::move(op));
            if (!r) state.SkipWithError(r.error().to_string().c_str());
            ours += seconds_since(t);
        };
        auto run_alone = [&] {
            const auto t = std::chrono::steady_clock::now();
            (void)std::system(alone.c_str());
            reference += seconds_since(t);
        };
        if (round++ % 2 == 0) {
            run_ours();
            run_alone();
        } else {
            run_alone();
            run_ours();
        }
    }
    state.counters["agent_s"] = ours / static_cast<double>(state.iterations());
    state.counters["lynis_s"] = reference / static_cast<double>(state.iterations());
    state.counters["ratio"] = ours / reference;
    std::error_code ec;
    fs::remove_all(dir, ec);
}
BENCHMARK(BM_ScanAgainstLynisAlone)->Unit(benchmark::kSecond)->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
