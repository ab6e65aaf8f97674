// Best-effort requests over the command websocket: sent only when a connection is up and
// the outbound queue has room at once, answered within a bound or abandoned.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "rmm_commandws/types.hpp"

namespace rmm_commandws::client {

class InnerInbox;

// Sends `action` with `data` as a "request" frame and waits at most `bound` for its
// response. No inbox, no connection or a full queue: dropped at once (the sender never
// waits for a slot); no response in time: abandoned. Either way the correlation entry is
// removed and the pending-requests gauge set to what remains. Never fails.
boost::asio::awaitable<void> request_best_effort(std::shared_ptr<InnerInbox> inbox,
                                                 std::string action, Json data,
                                                 std::chrono::milliseconds bound);

}  // namespace rmm_commandws::client

namespace rmm_commandws {
using client::request_best_effort;
}  // namespace rmm_commandws
