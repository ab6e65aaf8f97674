// The telemetry cache as a module of the agent: the outbound queue, its flusher over the
// command websocket and its retention.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include <rmm_agent_api/context.hpp>
#include <rmm_agent_api/module.hpp>

#include "rmm_telemetry_cache/services.hpp"

namespace rmm_telemetry_cache {

struct TelemetryCacheModuleConfig {
    // The queue file.
    QueueServiceConfig queue;
    // Receives the error of a queue that could not be made ready (the start-up then ends).
    TelemetryQueueService::FatalFn on_queue_failed;
    // Batches, intervals and retention of the flusher.
    QueueFlusherConfig flusher;
    // The command websocket's request path, asked when the flusher's turn comes (the
    // websocket starts before it). None, or none given: only the retention task runs.
    std::function<CommandWsFlushClient::RequestFn()> request;
};

struct TelemetryCacheModule {
    rmm_agent_api::Module module;
    // The queue, open once "telemetry-queue" has started: for the services after it.
    std::shared_ptr<const std::optional<Queue>> queue;
};

// Services: "telemetry-queue" (not stopped; a failure ends the start-up) and "queue-flusher"
// (stopped in its turn: the flusher within 5 s, then the retention task within 3 s).
[[nodiscard]] TelemetryCacheModule make_module(const rmm_agent_api::AgentContext& ctx,
                                               TelemetryCacheModuleConfig config);

}  // namespace rmm_telemetry_cache
