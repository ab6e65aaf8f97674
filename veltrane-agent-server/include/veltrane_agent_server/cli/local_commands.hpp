// `diagnostic`: a bundle written locally and optionally uploaded, five lines on standard
// output. `fim accept-baseline`: not part of this build yet (it reports so).
#pragma once

#include <boost/asio/awaitable.hpp>

#include "veltrane_agent_server/app_error.hpp"
#include "veltrane_agent_server/cli/cli.hpp"

namespace veltrane_agent_server::cli::diagnostic {
boost::asio::awaitable<AppResult> run(DiagnosticArgs args);
}  // namespace veltrane_agent_server::cli::diagnostic

namespace veltrane_agent_server::cli::fim {
[[nodiscard]] AppResult accept_baseline();
}  // namespace veltrane_agent_server::cli::fim
