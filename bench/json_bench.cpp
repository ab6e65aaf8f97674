// Reading JSON documents of 1, 4 and 16 MiB: the strict reader without a bound on values
// (time linear in the text, and what the built tree costs), and the command websocket's
// envelope reader with the default bound (what a hostile frame can cost at most). Counters:
// `values` read, `peak_heap_MiB` (the most heap held at once during a read, counted by the
// allocation hook below, the text itself not included), `heap_per_text_byte`, and
// `maxrss_MiB` (the process's peak resident size so far).
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <atomic>
#include <cstdlib>
#include <limits>
#include <new>
#include <string>

#include <rmm_base/json.hpp>
#include <rmm_commandws/types.hpp>

namespace {

// Live heap bytes and their peak, counted by the replaced global allocation functions.
std::atomic<std::size_t> g_live{0};
std::atomic<std::size_t> g_peak{0};

void* counted_alloc(std::size_t n) {
    void* p = std::malloc(n + sizeof(std::max_align_t));
    if (p == nullptr) throw std::bad_alloc();
    *static_cast<std::size_t*>(p) = n;
    const std::size_t live = g_live.fetch_add(n, std::memory_order_relaxed) + n;
    std::size_t peak = g_peak.load(std::memory_order_relaxed);
    while (live > peak && !g_peak.compare_exchange_weak(peak, live, std::memory_order_relaxed)) {
    }
    return static_cast<char*>(p) + sizeof(std::max_align_t);
}

void counted_free(void* p) noexcept {
    if (p == nullptr) return;
    char* base = static_cast<char*>(p) - sizeof(std::max_align_t);
    g_live.fetch_sub(*reinterpret_cast<std::size_t*>(base), std::memory_order_relaxed);
    std::free(base);
}

}  // namespace

void* operator new(std::size_t n) {
    return counted_alloc(n);
}
void* operator new[](std::size_t n) {
    return counted_alloc(n);
}
void operator delete(void* p) noexcept {
    counted_free(p);
}
void operator delete[](void* p) noexcept {
    counted_free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    counted_free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    counted_free(p);
}

namespace {

constexpr std::size_t kMiB = 1024 * 1024;

enum Shape : int { EmptyObjects, EmptyStrings, Numbers, Records };

// One item of the shape (the records are what a check list or a job list looks like).
std::string item(int shape, std::size_t i) {
    switch (shape) {
        case EmptyObjects:
            return "{}";
        case EmptyStrings:
            return "\"\"";
        case Numbers:
            return std::to_string(i % 10);
        default:
            return R"({"id":"check-)" + std::to_string(i) +
                   R"(","kind":"http","url":"https://example.invalid/health","intervalSeconds":60,"enabled":true,"tags":["web","prod"]})";
    }
}

// {"type":"x","payload":[item,item,…]} of about `bytes`.
std::string document(int shape, std::size_t bytes) {
    std::string s = R"({"type":"x","payload":[)";
    s.reserve(bytes + 256);
    for (std::size_t i = 0;; ++i) {
        const std::string next = item(shape, i);
        if (s.size() + next.size() + 3 > bytes) break;
        if (i > 0) s += ',';
        s += next;
    }
    s += "]}";
    return s;
}

const char* shape_name(int shape) {
    switch (shape) {
        case EmptyObjects:
            return "empty_objects";
        case EmptyStrings:
            return "empty_strings";
        case Numbers:
            return "numbers";
        default:
            return "records";
    }
}

double maxrss_mib() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_maxrss) / 1024.0;  // KiB
}

void report(benchmark::State& state, const std::string& text, std::size_t values) {
    const double peak = static_cast<double>(g_peak.load());
    state.counters["values"] = static_cast<double>(values);
    state.counters["peak_heap_MiB"] = peak / static_cast<double>(kMiB);
    state.counters["heap_per_text_byte"] = peak / static_cast<double>(text.size());
    state.counters["maxrss_MiB"] = maxrss_mib();
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
    state.SetLabel(shape_name(static_cast<int>(state.range(0))));
}

// The strict reader with no bound on values: linear time, and the whole tree's cost.
void BM_ParseStrictUnbounded(benchmark::State& state) {
    const std::string text =
        document(static_cast<int>(state.range(0)), static_cast<std::size_t>(state.range(1)) * kMiB);
    rmm_base::json::ParseOptions unbounded;
    unbounded.max_values = std::numeric_limits<std::size_t>::max();
    std::size_t values = 0;
    for (auto _ : state) {
        g_peak.store(g_live.load());
        const std::size_t base = g_live.load();
        auto doc = rmm_base::json::parse_strict(text, unbounded);
        if (!doc) state.SkipWithError(doc.error().to_string().c_str());
        values = doc ? (*doc)["payload"].size() : 0;
        g_peak.store(g_peak.load() - base);
        benchmark::DoNotOptimize(doc);
    }
    report(state, text, values);
}

// The command websocket's frame reader with the default bound: what one frame can cost.
void BM_ReadEnvelope(benchmark::State& state) {
    const std::string text =
        document(static_cast<int>(state.range(0)), static_cast<std::size_t>(state.range(1)) * kMiB);
    std::size_t values = 0;
    for (auto _ : state) {
        g_peak.store(g_live.load());
        const std::size_t base = g_live.load();
        auto env = rmm_commandws::types::read_envelope(text);
        values = env && env->payload ? env->payload->size() : 0;
        g_peak.store(g_peak.load() - base);
        benchmark::DoNotOptimize(env);
    }
    report(state, text, values);
    state.counters["refused"] = values == 0 ? 1 : 0;
}

void shapes_and_sizes(benchmark::internal::Benchmark* b) {
    for (int shape : {EmptyObjects, EmptyStrings, Numbers, Records})
        for (int mib : {1, 4, 16}) b->Args({shape, mib});
    b->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_ParseStrictUnbounded)->Apply(shapes_and_sizes);
BENCHMARK(BM_ReadEnvelope)->Apply(shapes_and_sizes);

}  // namespace

BENCHMARK_MAIN();
