// Scripts as a module of the agent: the poll-nudge command and the script poll loop, whose
// progress reports go over the context's command-websocket request.
#pragma once

#include <functional>

#include <rmm_agent_api/context.hpp>
#include <rmm_agent_api/module.hpp>

#include "rmm_scripts/service.hpp"

namespace rmm_scripts {

struct ScriptsModuleConfig {
    // The poll loop's settings, read when its turn in the start sequence comes; the module
    // adds the nudge and the context's command-websocket request.
    std::function<service::ScriptServiceConfig()> service_config;
};

// Services: "script-executor" (not stopped: it ends through its configuration's token).
[[nodiscard]] rmm_agent_api::Module make_module(const rmm_agent_api::AgentContext& ctx,
                                                ScriptsModuleConfig config);

}  // namespace rmm_scripts
