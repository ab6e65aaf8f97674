// Records which code of an executable runs, and in which minutes, for the hot-code layout of
// the daemon (scripts/hot-code-order.sh). Linked only into the profile build
// (VELTRANE_HOT_CODE_PROFILE), where every other source is compiled with
// -fsanitize-coverage=trace-pc: each basic block calls `__sanitizer_cov_trace_pc`, which keeps
// the calling address in a lock-free table with a bit per minute of the process's life. A
// thread writes the table every 10 s to <VAS_HOT_CODE_DIR>/hot-<pid>.txt as lines of
// "<offset in the executable, hex> <minute bits, hex>". This file itself is not instrumented.
#include <link.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <thread>

namespace {

constexpr unsigned kSlotBits = 21;
constexpr std::size_t kSlots = std::size_t{1} << kSlotBits;
std::atomic<std::uintptr_t> g_pcs[kSlots];
std::atomic<std::uint64_t> g_minutes[kSlots];
std::atomic<unsigned> g_minute{0};
std::uintptr_t g_bias = 0;

void record(std::uintptr_t pc) {
    const std::uint64_t bit = std::uint64_t{1}
                              << std::min(63u, g_minute.load(std::memory_order_relaxed));
    std::size_t i = (pc * 0x9E3779B97F4A7C15ull) >> (64 - kSlotBits);
    for (std::size_t probes = 0; probes < 64; ++probes, i = (i + 1) & (kSlots - 1)) {
        std::uintptr_t seen = g_pcs[i].load(std::memory_order_relaxed);
        if (seen == 0) {
            if (g_pcs[i].compare_exchange_strong(seen, pc, std::memory_order_relaxed)) seen = pc;
        }
        if (seen == pc) {
            if ((g_minutes[i].load(std::memory_order_relaxed) & bit) == 0)
                g_minutes[i].fetch_or(bit, std::memory_order_relaxed);
            return;
        }
    }
}

int main_object(dl_phdr_info* info, size_t, void*) {
    g_bias = info->dlpi_addr;
    return 1;  // the first object is the executable
}

void write_table() {
    char path[512];
    char tmp[520];
    std::snprintf(path, sizeof path, "%s/hot-%d.txt", VAS_HOT_CODE_DIR,
                  static_cast<int>(::getpid()));
    std::snprintf(tmp, sizeof tmp, "%s.tmp", path);
    std::FILE* f = std::fopen(tmp, "w");
    if (f == nullptr) return;
    char exe[512] = {};
    (void)!::readlink("/proc/self/exe", exe, sizeof exe - 1);
    std::fprintf(f, "# exe %s\n# minute %u\n", exe, g_minute.load());
    for (std::size_t i = 0; i < kSlots; ++i) {
        const std::uintptr_t pc = g_pcs[i].load(std::memory_order_relaxed);
        if (pc != 0)
            std::fprintf(f, "%lx %lx\n", static_cast<unsigned long>(pc - g_bias),
                         static_cast<unsigned long>(g_minutes[i].load(std::memory_order_relaxed)));
    }
    std::fclose(f);
    std::rename(tmp, path);
}

__attribute__((constructor)) void start_writer() {
    dl_iterate_phdr(main_object, nullptr);
    std::thread([] {
        timespec start{};
        ::clock_gettime(CLOCK_MONOTONIC, &start);
        for (unsigned tick = 1;; ++tick) {
            ::sleep(1);
            timespec now{};
            ::clock_gettime(CLOCK_MONOTONIC, &now);
            g_minute.store(static_cast<unsigned>((now.tv_sec - start.tv_sec) / 60));
            if (tick % 10 == 0) write_table();
        }
    }).detach();
}

}  // namespace

extern "C" void __sanitizer_cov_trace_pc() {
    record(reinterpret_cast<std::uintptr_t>(__builtin_return_address(0)));
}
