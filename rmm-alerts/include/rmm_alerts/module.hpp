// Alerts as a module of the agent: the engine with the bootstrap rules over the agent's alert
// sink, and the metric-sample path that feeds it.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <rmm_agent_api/context.hpp>
#include <rmm_agent_api/module.hpp>

#include "rmm_alerts/alert_sink.hpp"

namespace rmm_alerts {

struct AlertsModuleConfig {
    // Where the engine's alert rows go, asked when the service's turn comes (the agent's
    // outbound queue is open by then).
    std::function<std::shared_ptr<AlertSink>()> sink;
    // The bootstrap policy's setting (none: unset).
    std::optional<std::string> policy;
    // The one-shot test sample's setting ("name=value"; none: unset).
    std::optional<std::string> test_sample;
};

// Services: "alerts" (stopped in its turn: the metric-sample drain aborted). The engine reads
// the context's clock.
[[nodiscard]] rmm_agent_api::Module make_module(const rmm_agent_api::AgentContext& ctx,
                                                AlertsModuleConfig config);

}  // namespace rmm_alerts
