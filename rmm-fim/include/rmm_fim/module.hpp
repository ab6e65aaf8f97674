// File-integrity monitoring as a module of the agent: its watcher starts when the link
// comes up and stops with the link's watchers.
#pragma once

#include <rmm_agent_api/context.hpp>
#include <rmm_agent_api/module.hpp>

#include "rmm_fim/task.hpp"

namespace rmm_fim {

[[nodiscard]] rmm_agent_api::Module make_module(const rmm_agent_api::AgentContext& ctx,
                                                FimPaths paths);

}  // namespace rmm_fim
