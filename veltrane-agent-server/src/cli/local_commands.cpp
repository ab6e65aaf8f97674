#include "veltrane_agent_server/cli/local_commands.hpp"

#include <cstdio>

#include <rmm_fim/task.hpp>

namespace veltrane_agent_server::cli::diagnostic {

AppResult run(const DiagnosticArgs&) {
    return tl::unexpected(AppError("diagnostic is not available in this build yet"));
}

}  // namespace veltrane_agent_server::cli::diagnostic

namespace veltrane_agent_server::cli::fim {

AppResult accept_baseline() {
    auto count = rmm_fim::accept_baseline();
    if (!count) return tl::unexpected(AppError(count.error()));
    std::printf("fim: re-baselined %zu file(s) as known-good\n", *count);
    std::fflush(stdout);
    return {};
}

}  // namespace veltrane_agent_server::cli::fim
