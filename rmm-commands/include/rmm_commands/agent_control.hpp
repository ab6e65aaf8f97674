// The agent's own control commands, registered with the handler registry:
//   restart (101)       completed at once; the process ends (exit status 0) after the grace
//                       period (at most an hour) plus 3 seconds;
//   host reboot (106)   completed at once; after the same delay "systemctl reboot --no-wall",
//                       or "reboot" when systemctl cannot be started;
//   set log level (104) the level for the given time, or failed "INVALID_LOG_LEVEL".
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "rmm_agent_api/registry.hpp"

namespace rmm_commands {

// Ends the process with the given code, at once.
using ExitFn = std::function<void(int code)>;
// Runs a program to completion (blocking); an error text only when it could not be started.
using CommandRunner = std::function<tl::expected<void, std::string>(
    const std::string& program, const std::vector<std::string>& args)>;

struct AgentControlOptions {
    // Empty: flush the log and end the process without the shutdown sequence.
    ExitFn exit_process;
    // Empty: the process layer.
    CommandRunner run_command;
    // The length of one second of the restart and reboot timers and of the log-level time
    // limit (tests shorten them).
    std::chrono::nanoseconds timer_second = std::chrono::seconds(1);
    std::chrono::nanoseconds log_ttl_second = std::chrono::seconds(1);
};

void register_agent_control(rmm_agent_api::HandlerRegistry& registry,
                            AgentControlOptions options = {});

}  // namespace rmm_commands
