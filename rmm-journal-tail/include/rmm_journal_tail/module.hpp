// Live log tails as a module of the agent. Without a link slot in the configuration, the
// tails publish on the context's link.
#pragma once

#include <rmm_agent_api/context.hpp>
#include <rmm_agent_api/module.hpp>

#include "rmm_journal_tail/journal_tail.hpp"

namespace rmm_journal_tail {

[[nodiscard]] rmm_agent_api::Module make_module(const rmm_agent_api::AgentContext& ctx,
                                                JournalTailConfig config);

}  // namespace rmm_journal_tail
