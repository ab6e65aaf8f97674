#include <malloc.h>

#include <string>
#include <variant>
#include <vector>

#include "veltrane_agent_server/allocator_tuning.hpp"
#include "veltrane_agent_server/cli/app.hpp"
#include "veltrane_agent_server/cli/cli.hpp"

int main(int argc, char** argv) {
    // The agent's live heap is small (about 2 MB at its peak), but it runs dozens of threads
    // and the C library gives each its own allocation arena, which keeps what it once held:
    // resident memory then climbs for hours. Two arenas hold it close to the live heap.
    ::mallopt(M_ARENA_MAX, 2);
    // Blocks from 128 KiB up are always mapped on their own and unmapped when freed. Left to
    // itself, the C library raises this bound to the size of the largest such block freed so
    // far (up to 32 MiB): after one large message the buffers of the next ones are carved
    // from the arenas, which keep them, and the peaks of successive messages add up.
    ::mallopt(M_MMAP_THRESHOLD, 128 * 1024);
    // The daemon also runs without the per-thread caches (see allocator_tuning.hpp).
    {
        const std::vector<std::string> args(argv, argv + argc);
        auto parsed = veltrane_agent_server::cli::parse(args);
        if (parsed &&
            std::holds_alternative<veltrane_agent_server::cli::DaemonCommand>(parsed->command))
            veltrane_agent_server::allocator::apply_at_start(argv);
    }
    return veltrane_agent_server::cli::program_main(argc, argv);
}
