// `veltrane-agent-server enroll`: one-time enrollment against the control plane.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "veltrane_agent_server/app_error.hpp"

namespace veltrane_agent_server::cli::enroll {

struct EnrollArgs {
    std::optional<std::string> install_token;  // --install-token / --code
    std::string server;                        // --server (required by the parser)
    std::optional<std::int32_t> code_fd;       // --code-fd
    std::optional<std::string> enrollment_id;  // --enrollment-id
};

// Runs the whole enrollment; blocking (called on the blocking pool). Progress goes to
// standard error.
[[nodiscard]] AppResult run(const EnrollArgs& args);

}  // namespace veltrane_agent_server::cli::enroll
