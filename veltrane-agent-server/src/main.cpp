#include <malloc.h>

#include "veltrane_agent_server/cli/app.hpp"

int main(int argc, char** argv) {
    // The agent's live heap is small (about 2 MB at its peak), but it runs dozens of threads
    // and the C library gives each its own allocation arena, which keeps what it once held:
    // resident memory then climbs for hours. Two arenas hold it close to the live heap.
    ::mallopt(M_ARENA_MAX, 2);
    return veltrane_agent_server::cli::program_main(argc, argv);
}
