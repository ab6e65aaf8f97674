#include "rmm_backup/module.hpp"

#include <chrono>
#include <utility>

namespace rmm_backup {

rmm_agent_api::Module make_module(const rmm_agent_api::AgentContext& ctx, BackupConfig config) {
    rmm_agent_api::Module module;
    module.name = "backup";
    config.time = ctx.time;
    if (!config.link) config.link = ctx.link;
    auto service = std::make_shared<std::unique_ptr<rmm_agent_api::Service>>(
        register_handlers(module.handlers, std::move(config), ctx.executor));
    module.services.push_back({.name = "backup",
                               .grace = std::chrono::seconds(12),
                               .stop = rmm_agent_api::StopPlan::alongside(),
                               .make = [service] { return std::move(*service); }});
    return module;
}

}  // namespace rmm_backup
