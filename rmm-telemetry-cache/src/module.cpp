#include "rmm_telemetry_cache/module.hpp"

#include <chrono>
#include <utility>

namespace rmm_telemetry_cache {

TelemetryCacheModule make_module(const rmm_agent_api::AgentContext& ctx,
                                 TelemetryCacheModuleConfig config) {
    auto queue = std::make_shared<std::optional<Queue>>();
    TelemetryCacheModule out;
    out.queue = queue;
    rmm_agent_api::Module& module = out.module;
    module.name = "telemetry-cache";
    module.services.push_back(
        {.name = "telemetry-queue",
         .grace = std::chrono::milliseconds(0),
         .stop = rmm_agent_api::StopPlan::never(),
         .make = [queue, cfg = std::move(config.queue), fatal = std::move(config.on_queue_failed)]()
             -> std::unique_ptr<rmm_agent_api::Service> {
             return std::make_unique<TelemetryQueueService>(cfg, *queue, fatal);
         }});
    module.services.push_back(
        {.name = "queue-flusher",
         .grace = kFlusherStopGrace + kRetentionStopGrace,
         .stop = rmm_agent_api::StopPlan::in_turn(),
         .make = [queue, ex = ctx.executor, cfg = config.flusher,
                  request =
                      std::move(config.request)]() -> std::unique_ptr<rmm_agent_api::Service> {
             CommandWsFlushClient::RequestFn send;
             if (request) send = request();
             return std::make_unique<QueueFlusherService>(ex, **queue, std::move(send), cfg);
         }});
    return out;
}

}  // namespace rmm_telemetry_cache
