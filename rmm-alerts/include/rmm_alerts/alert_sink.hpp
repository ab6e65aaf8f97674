// Where the alert engine stores the transitions it emits: one row per event, of kind
// "alerts", whose payload is the event's JSON. The agent adapts its durable outbound
// queue to this interface.
#pragma once

#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace rmm_alerts {

class AlertSink {
  public:
    virtual ~AlertSink() = default;
    // Stores one row. May block: the engine calls it on the blocking pool. The error text
    // is logged by the engine, which goes on with the next event.
    [[nodiscard]] virtual tl::expected<void, std::string> enqueue(std::string_view kind,
                                                                  std::string_view payload) = 0;
};

}  // namespace rmm_alerts
