// Update status reporting: one stage of one self-update run, as an update-status event on
// NATS (when the link's context is set) and as an `update_status` frame on the command
// websocket (when the run came that way).
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <rmm_agent_api/publisher.hpp>

namespace rmm_self_update::auto_update {

// Queues one `update_status` frame with this payload on the command websocket, without
// waiting; false when the frame was dropped.
using StatusFrameSender = std::function<bool(nlohmann::json payload)>;

// The NATS context of the reports: the link's publisher and the agent's identity, each set
// once (after the link has come up) and never changed.
class StatusContext {
  public:
    // False (and nothing changed) when it was set before.
    bool set(std::shared_ptr<rmm_agent_api::EventPublisher> nats, std::string tenant_id,
             std::string agent_id);
    struct Snapshot {
        std::shared_ptr<rmm_agent_api::EventPublisher> nats;
        std::string tenant_id;
        std::string agent_id;
    };
    std::optional<Snapshot> get() const;

  private:
    mutable std::mutex mu_;
    std::optional<Snapshot> value_;
};

// The process-wide context the daemon sets once the NATS pipeline is up.
StatusContext& AUTO_UPDATE_NATS();

// {"status","fromVersion","toVersion","errorMessage"} (errorMessage null when none).
nlohmann::json status_frame(std::string_view status, std::string_view from, std::string_view to,
                            const std::optional<std::string>& error);

// Publishes (and waits for) the NATS event when the context is set, then hands the frame to
// the sender when there is one. The outcome is the frame's (true without a sender).
boost::asio::awaitable<bool> send_status(std::string update_id, std::string status,
                                         std::string from_version, std::string to_version,
                                         std::optional<StatusFrameSender> sender,
                                         std::optional<std::string> error,
                                         const StatusContext& context = AUTO_UPDATE_NATS());

}  // namespace rmm_self_update::auto_update
