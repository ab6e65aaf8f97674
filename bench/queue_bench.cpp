// Outbound queue throughput on a real file: rows enqueued one by one (each its own
// transaction, as the alert engine stores them), batches drained and acknowledged as the
// flusher does, and, for reference, the sqlite3 program inserting the same rows in one
// transaction on the same disk.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

#include <rmm_telemetry_cache/queue.hpp>

namespace fs = std::filesystem;
using rmm_telemetry_cache::Queue;

namespace {

// An alert event as the engine stores it (about 130 bytes).
const std::string kPayload =
    R"({"rule_id":"cpu-high","transition":"fire","timestamp":"2026-01-02T03:04:05.123456Z","value":97.5,"severity":"critical"})";

fs::path fresh_dir() {
    std::string tmpl = (fs::temp_directory_path() / "queue-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    return tmpl;
}

void BM_EnqueueSingleRows(benchmark::State& state) {
    const auto dir = fresh_dir();
    auto q = Queue::open(dir / "q.db").value();
    for (auto _ : state) {
        auto id = q.enqueue("alerts", std::string_view(kPayload));
        benchmark::DoNotOptimize(id);
    }
    state.SetItemsProcessed(state.iterations());
    fs::remove_all(dir);
}
BENCHMARK(BM_EnqueueSingleRows)->UseRealTime()->Unit(benchmark::kMicrosecond);

// One iteration: `n` rows enqueued back to back (one transaction each).
void BM_EnqueueRunOfRows(benchmark::State& state) {
    const auto n = state.range(0);
    const auto dir = fresh_dir();
    auto q = Queue::open(dir / "q.db").value();
    for (auto _ : state) {
        for (int64_t i = 0; i < n; ++i)
            benchmark::DoNotOptimize(q.enqueue("alerts", std::string_view(kPayload)));
    }
    state.SetItemsProcessed(state.iterations() * n);
    fs::remove_all(dir);
}
BENCHMARK(BM_EnqueueRunOfRows)->Arg(100)->Arg(1000)->UseRealTime()->Unit(benchmark::kMillisecond);

// The flusher's side: read a batch of `n` waiting rows and acknowledge them.
void BM_DrainAndAckBatch(benchmark::State& state) {
    const auto n = state.range(0);
    const auto dir = fresh_dir();
    auto q = Queue::open(dir / "q.db").value();
    for (auto _ : state) {
        state.PauseTiming();
        for (int64_t i = 0; i < n; ++i) (void)q.enqueue("alerts", std::string_view(kPayload));
        state.ResumeTiming();
        auto rows = q.drain_batch(static_cast<std::size_t>(n)).value();
        std::vector<std::uint64_t> ids;
        for (const auto& r : rows) ids.push_back(static_cast<std::uint64_t>(r.id));
        (void)q.ack(ids);
    }
    state.SetItemsProcessed(state.iterations() * n);
    fs::remove_all(dir);
}
BENCHMARK(BM_DrainAndAckBatch)->Arg(100)->Arg(900)->UseRealTime()->Unit(benchmark::kMillisecond);

// Reference: the sqlite3 program inserting `n` rows in one transaction into a file with
// the same schema and connection settings (program start-up included).
void BM_Sqlite3CliOneTransaction(benchmark::State& state) {
    const auto n = state.range(0);
    const auto dir = fresh_dir();
    {
        auto q = Queue::open(dir / "q.db").value();  // schema and WAL mode
    }
    const auto sql = dir / "insert.sql";
    {
        std::ofstream out(sql);
        out << "PRAGMA synchronous = NORMAL;\nPRAGMA busy_timeout = 5000;\nBEGIN;\n";
        std::string hex;
        for (unsigned char c : kPayload) {
            static const char* digits = "0123456789abcdef";
            hex += digits[c >> 4];
            hex += digits[c & 15];
        }
        for (int64_t i = 0; i < n; ++i) {
            out << "INSERT INTO telemetry_queue (enqueued_at, kind, payload, retry_count, "
                   "flushed_at) VALUES ("
                << 1767323045000 + i << ", 'alerts', X'" << hex << "', 0, NULL);\n";
        }
        out << "COMMIT;\n";
    }
    const std::string cmd =
        "sqlite3 '" + (dir / "q.db").string() + "' < '" + sql.string() + "' > /dev/null";
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        if (std::system(cmd.c_str()) != 0) state.SkipWithError("sqlite3 failed");
        state.SetIterationTime(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    state.SetItemsProcessed(state.iterations() * n);
    fs::remove_all(dir);
}
BENCHMARK(BM_Sqlite3CliOneTransaction)
    ->Arg(100)
    ->Arg(1000)
    ->Arg(10000)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
