// Update status reporting: one stage of one self-update run, as an update-status event on
// NATS (when the link is up) and as an `update_status` frame on the command websocket (when
// the run came that way).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <rmm_agent_api/link.hpp>

namespace rmm_self_update::auto_update {

// Queues one `update_status` frame with this payload on the command websocket, without
// waiting; false when the frame was dropped.
using StatusFrameSender = std::function<bool(nlohmann::json payload)>;

// {"status","fromVersion","toVersion","errorMessage"} (errorMessage null when none).
nlohmann::json status_frame(std::string_view status, std::string_view from, std::string_view to,
                            const std::optional<std::string>& error);

// Publishes (and waits for) the NATS event when the link is up (`link` given and set), then
// hands the frame to the sender when there is one. The outcome is the frame's (true without
// a sender).
boost::asio::awaitable<bool> send_status(std::string update_id, std::string status,
                                         std::string from_version, std::string to_version,
                                         std::optional<StatusFrameSender> sender,
                                         std::optional<std::string> error,
                                         const rmm_agent_api::LinkSlot* link);

}  // namespace rmm_self_update::auto_update
