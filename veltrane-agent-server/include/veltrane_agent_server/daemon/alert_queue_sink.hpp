// The alert engine's sink over the durable outbound queue: each alert row becomes a
// waiting queue row of the same kind and payload.
#pragma once

#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include <rmm_alerts/alert_sink.hpp>
#include <rmm_telemetry_cache/queue.hpp>

namespace veltrane_agent_server::cli::daemon {

class QueueAlertSink final : public rmm_alerts::AlertSink {
  public:
    explicit QueueAlertSink(rmm_telemetry_cache::Queue queue) : queue_(std::move(queue)) {}
    // The queue's error text on failure.
    [[nodiscard]] tl::expected<void, std::string> enqueue(std::string_view kind,
                                                          std::string_view payload) override;

  private:
    rmm_telemetry_cache::Queue queue_;
};

}  // namespace veltrane_agent_server::cli::daemon
