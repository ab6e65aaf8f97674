#include "rmm_scripts/module.hpp"

#include <chrono>
#include <utility>

namespace rmm_scripts {

rmm_agent_api::Module make_module(const rmm_agent_api::AgentContext& ctx,
                                  ScriptsModuleConfig config) {
    rmm_agent_api::Module module;
    module.name = "scripts";
    auto nudge = std::make_shared<service::PollNudge>();
    service::register_handlers(module.handlers, nudge);
    module.services.push_back(
        {.name = "script-executor",
         .grace = std::chrono::milliseconds(0),
         .stop = rmm_agent_api::StopPlan::never(),
         .make = [ex = ctx.executor, nudge, request = ctx.command_ws_request, time = ctx.time,
                  settings = std::move(
                      config.service_config)]() -> std::unique_ptr<rmm_agent_api::Service> {
             service::ScriptServiceConfig c = settings();
             c.command_ws_request = request;
             c.time = time;
             c.nudge = nudge;
             return std::make_unique<service::ScriptExecutorService>(ex, std::move(c));
         }});
    return module;
}

}  // namespace rmm_scripts
