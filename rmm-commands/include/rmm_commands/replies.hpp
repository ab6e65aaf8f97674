// The single place where a command reply is published. The reply builders are those of
// rmm_agent_api/replies.hpp.
#pragma once

#include <chrono>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "rmm_commands/nats_link.hpp"
#include "rmm_protocol/command_reply.hpp"

namespace rmm_commands {

// Encodes the reply and publishes it on `subject`; on failure logs, waits `retry_delay`
// (not cancellable) and tries once more; a second failure loses the reply (logged).
// Never reports failure to the caller.
boost::asio::awaitable<void> publish_command_reply(
    NatsLink& link, std::string subject, rmm_protocol::CommandReply reply,
    std::chrono::milliseconds retry_delay = std::chrono::milliseconds(500));

}  // namespace rmm_commands
