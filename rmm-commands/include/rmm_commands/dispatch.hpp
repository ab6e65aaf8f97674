// Dispatch of an admitted command: the handler the registry holds for its kind, or the
// command plane's default answer for a kind no component handles. The default answers
// form one table over the schema's command kinds:
//   - answered COMMAND_NOT_IMPLEMENTED for good (and an envelope without a command);
//   - not wired: COMMAND_NOT_IMPLEMENTED "agent dispatcher for {label} not wired yet" until
//     a component registers a handler;
//   - unavailable: the facility's own rejection (terminal, service control);
//   - acknowledged: completed with an empty result and an info log event.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "rmm_agent_api/registry.hpp"
#include "rmm_protocol/command_envelope.hpp"
#include "rmm_protocol/command_reply.hpp"

namespace rmm_commands {

enum class DefaultAnswer : std::uint8_t {
    NotImplemented,  // "COMMAND_NOT_IMPLEMENTED" for good
    NotWired,        // "COMMAND_NOT_IMPLEMENTED" until a handler is registered
    Unavailable,     // rejected with the row's code and message
    Acknowledged,    // completed; the row's log event
};

struct KindInfo {
    std::uint32_t tag;  // 0 for an envelope without a command
    std::string_view label;
    DefaultAnswer answer;
    std::string_view error_code;     // Unavailable
    std::string_view error_message;  // Unavailable
    std::string_view log_event;      // Acknowledged
};

// The 51 kinds in tag order, then "cmd_empty".
const std::vector<KindInfo>& kind_table();

// The default answer to the envelope's kind (logs the Acknowledged kinds' events).
[[nodiscard]] rmm_protocol::CommandReply default_reply(
    const rmm_protocol::CommandEnvelope& envelope);

// Runs the registered handler of the envelope's kind, or answers by default. Exceptions of
// a handler are not caught here (the command loop guards the call).
boost::asio::awaitable<rmm_protocol::CommandReply> dispatch_command(
    const rmm_agent_api::HandlerRegistry& registry, rmm_agent_api::CommandContext& ctx);

}  // namespace rmm_commands
