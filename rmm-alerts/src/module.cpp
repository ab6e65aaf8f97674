#include "rmm_alerts/module.hpp"

#include <chrono>
#include <utility>

#include "rmm_alerts/bootstrap.hpp"
#include "rmm_alerts/engine.hpp"
#include "rmm_alerts/feeding.hpp"

namespace rmm_alerts {

rmm_agent_api::Module make_module(const rmm_agent_api::AgentContext& ctx,
                                  AlertsModuleConfig config) {
    rmm_agent_api::Module module;
    module.name = "alerts";
    module.services.push_back(
        {.name = "alerts",
         .grace = std::chrono::milliseconds(0),
         .stop = rmm_agent_api::StopPlan::in_turn(),
         .make = [ex = ctx.executor, time = ctx.time,
                  config = std::move(config)]() -> std::unique_ptr<rmm_agent_api::Service> {
             SharedEngine engine = engine::make_shared_engine(
                 config.sink ? config.sink() : std::shared_ptr<AlertSink>(), time);
             bootstrap::load_alerts_bootstrap(engine, config.policy);
             return std::make_unique<feeding::AlertFeedingService>(
                 ex, std::move(engine),
                 feeding::AlertFeedingOptions{.test_sample = config.test_sample});
         }});
    return module;
}

}  // namespace rmm_alerts
