#include "veltrane_agent_server/cli/local_commands.hpp"

namespace veltrane_agent_server::cli::diagnostic {

AppResult run(const DiagnosticArgs&) {
    return tl::unexpected(AppError("diagnostic is not available in this build yet"));
}

}  // namespace veltrane_agent_server::cli::diagnostic

namespace veltrane_agent_server::cli::fim {

AppResult accept_baseline() {
    return tl::unexpected(AppError("fim accept-baseline is not available in this build yet"));
}

}  // namespace veltrane_agent_server::cli::fim
