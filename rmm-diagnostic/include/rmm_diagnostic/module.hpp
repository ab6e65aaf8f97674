// Diagnostic bundles as a module of the agent.
#pragma once

#include <rmm_agent_api/context.hpp>
#include <rmm_agent_api/module.hpp>

#include "rmm_diagnostic/dispatch.hpp"

namespace rmm_diagnostic {

[[nodiscard]] rmm_agent_api::Module make_module(const rmm_agent_api::AgentContext& ctx,
                                                dispatch::DiagnosticConfig config);

}  // namespace rmm_diagnostic
