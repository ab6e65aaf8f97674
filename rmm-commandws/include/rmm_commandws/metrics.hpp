// Metrics helpers of the command websocket (through rmm_base::metrics; no effect without a
// recorder).
#pragma once

#include <string_view>

namespace rmm_commandws::metrics {

inline constexpr std::string_view kReconnects = "veltrane_ws_reconnects_total";
inline constexpr std::string_view kPendingRequests = "veltrane_ws_pending_requests";
inline constexpr std::string_view kOutboundQueueDepth = "veltrane_ws_outbound_queue_depth";
inline constexpr std::string_view kTelemetryDropped = "veltrane_ws_telemetry_dropped_total";
inline constexpr std::string_view kCommandsReceived = "veltrane_commands_received_total";
inline constexpr std::string_view kHeartbeatsSent = "veltrane_heartbeats_sent_total";

void counter_inc(std::string_view name);
void counter_inc_labeled(std::string_view name, std::string_view label_key,
                         std::string_view label_value);
void gauge_set(std::string_view name, double value);

}  // namespace rmm_commandws::metrics
