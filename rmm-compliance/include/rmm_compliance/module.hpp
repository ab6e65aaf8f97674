// Compliance scans as a module of the agent. Without a link slot in the configuration, the
// scan tasks publish on the context's link. The installer's package-manager fact and the
// program searches' PATH are the context's host facts.
#pragma once

#include <rmm_agent_api/context.hpp>
#include <rmm_agent_api/module.hpp>

#include "rmm_compliance/scan.hpp"

namespace rmm_compliance {

[[nodiscard]] rmm_agent_api::Module make_module(const rmm_agent_api::AgentContext& ctx,
                                                scan::ComplianceConfig config);

}  // namespace rmm_compliance
