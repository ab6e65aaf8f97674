// Where server messages leave the client, and the multiplexer that hands each one to
// several dispatchers.
#pragma once

#include <memory>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "rmm_commandws/error.hpp"
#include "rmm_commandws/types.hpp"
#include "rmm_commandws/writer.hpp"

namespace rmm_commandws::dispatcher {

// Receives every server message that is not a correlated response. `sender` is a clone of
// the current connection's sender. The reader awaits each call before the next frame, and
// the message lives until the call ends: each dispatcher reads the one message, none gets a
// copy of its payload.
class CommandDispatcher {
  public:
    virtual ~CommandDispatcher() = default;
    virtual boost::asio::awaitable<tl::expected<void, WsError>> dispatch(
        const ServerMessage& message, OutboundSender sender) = 0;
};

// Hands every message to each registered dispatcher in registration order, each under a
// crash guard; always succeeds.
class MultiplexDispatcher final : public CommandDispatcher {
  public:
    MultiplexDispatcher() = default;
    // Appends `d` and returns the multiplexer (registrations chain).
    MultiplexDispatcher with(std::shared_ptr<CommandDispatcher> d) &&;
    boost::asio::awaitable<tl::expected<void, WsError>> dispatch(const ServerMessage& message,
                                                                 OutboundSender sender) override;
    std::size_t size() const noexcept { return list_.size(); }

  private:
    std::vector<std::shared_ptr<CommandDispatcher>> list_;
};

}  // namespace rmm_commandws::dispatcher

namespace rmm_commandws {
using dispatcher::CommandDispatcher;
using dispatcher::MultiplexDispatcher;
}  // namespace rmm_commandws
