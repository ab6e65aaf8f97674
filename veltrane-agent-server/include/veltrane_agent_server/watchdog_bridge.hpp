// The command-websocket dispatcher that turns every heartbeat response into a healthy
// signal for the post-update watchdog.
#pragma once

#include <rmm_commandws/dispatcher.hpp>

#include <functional>
#include <string_view>

namespace veltrane_agent_server::cli::daemon {

class WatchdogBridgeDispatcher final : public rmm_commandws::CommandDispatcher {
public:
    // `signal_healthy`: the post-update watchdog's healthy signal; empty when the
    // watchdog is not armed.
    explicit WatchdogBridgeDispatcher(std::function<void()> signal_healthy = {})
        : signal_healthy_(std::move(signal_healthy)) {}

    // Called with the `type` of every server message; only "heartbeat_response" acts.
    // Always succeeds and sends nothing.
    void dispatch(std::string_view message_type) const;
    // The command-websocket entry: acts on heartbeat responses only, never sends.
    boost::asio::awaitable<tl::expected<void, rmm_commandws::WsError>> dispatch(
        rmm_commandws::ServerMessage message, rmm_commandws::OutboundSender sender) override;

private:
    std::function<void()> signal_healthy_;
};

}  // namespace veltrane_agent_server::cli::daemon
