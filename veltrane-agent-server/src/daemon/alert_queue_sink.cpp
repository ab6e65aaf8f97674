#include "veltrane_agent_server/daemon/alert_queue_sink.hpp"

namespace veltrane_agent_server::cli::daemon {

tl::expected<void, std::string> QueueAlertSink::enqueue(std::string_view kind,
                                                        std::string_view payload) {
    auto r = queue_.enqueue(kind, payload);
    if (!r) return tl::unexpected(r.error().to_string());
    return {};
}

}  // namespace veltrane_agent_server::cli::daemon
