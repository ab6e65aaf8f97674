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
