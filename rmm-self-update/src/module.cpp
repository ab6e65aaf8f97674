#include "rmm_self_update/module.hpp"

#include <chrono>
#include <utility>

#include "rmm_self_update/cleanup_service.hpp"
#include "rmm_self_update/update_command.hpp"

namespace rmm_self_update {

rmm_agent_api::Module make_module(const rmm_agent_api::AgentContext& ctx,
                                  const SelfUpdateModuleConfig& config) {
    rmm_agent_api::Module module;
    module.name = "self-update";
    // The update's back-off reads the agent's clock.
    std::shared_ptr<auto_update::AutoUpdateConfig> auto_update;
    if (config.auto_update) {
        auto_update = std::make_shared<auto_update::AutoUpdateConfig>(*config.auto_update);
        auto_update->time = ctx.time;
    }
    register_update_handler(module.handlers,
                            {.running_version = config.running_version,
                             .gate = auto_update::make_update_gate(ctx.executor, auto_update)});
    module.services.push_back({.name = "package-cleanup",
                               .grace = std::chrono::milliseconds(0),
                               .stop = rmm_agent_api::StopPlan::never(),
                               .make = [ex = ctx.executor, version = config.running_version]()
                                   -> std::unique_ptr<rmm_agent_api::Service> {
                                   return std::make_unique<DuplicateCleanupService>(
                                       ex, CleanupOptions{.running_version = version,
                                                          .delay = std::chrono::seconds(90),
                                                          .collapse = {}});
                               }});
    return module;
}

}  // namespace rmm_self_update
