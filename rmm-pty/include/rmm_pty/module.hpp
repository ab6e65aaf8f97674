// Terminals as a module of the agent. Without a link slot in the configuration, the
// sessions' output goes out on the context's link.
#pragma once

#include <rmm_agent_api/context.hpp>
#include <rmm_agent_api/module.hpp>

#include "rmm_pty/commands.hpp"

namespace rmm_pty {

[[nodiscard]] rmm_agent_api::Module make_module(const rmm_agent_api::AgentContext& ctx,
                                                commands::TerminalDispatchConfig config);

}  // namespace rmm_pty
