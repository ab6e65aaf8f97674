// The firewall as a module of the agent: its commands, the extended heartbeat's listing,
// the restore of sessions persisted by an earlier run (before the link comes up) and the
// forwarder of automatic reverts to the link (after it).
#pragma once

#include <rmm_agent_api/context.hpp>
#include <rmm_agent_api/module.hpp>

#include "rmm_firewall/commands.hpp"

namespace rmm_firewall {

// Services: "firewall-sessions" (not stopped) and "firewall-revert-forwarder" (stopped
// alongside the stop sequence within 2 s).
[[nodiscard]] rmm_agent_api::Module make_module(const rmm_agent_api::AgentContext& ctx,
                                                FirewallDispatchConfig config);

}  // namespace rmm_firewall
