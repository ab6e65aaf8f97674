// `diagnostic` and `fim accept-baseline`: front ends of services that are not part of this
// build yet. They parse fully and report that they are unavailable.
#pragma once

#include "veltrane_agent_server/app_error.hpp"
#include "veltrane_agent_server/cli/cli.hpp"

namespace veltrane_agent_server::cli::diagnostic {
[[nodiscard]] AppResult run(const DiagnosticArgs& args);
}  // namespace veltrane_agent_server::cli::diagnostic

namespace veltrane_agent_server::cli::fim {
[[nodiscard]] AppResult accept_baseline();
}  // namespace veltrane_agent_server::cli::fim
