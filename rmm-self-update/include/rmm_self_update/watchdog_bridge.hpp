// The command-websocket dispatcher that turns every heartbeat response into a healthy
// signal for the post-update watchdog.
#pragma once

#include <rmm_commandws/dispatcher.hpp>

#include <functional>
#include <string_view>

#include "rmm_self_update/watchdog/signals.hpp"

namespace rmm_self_update {

class WatchdogBridgeDispatcher final : public rmm_commandws::CommandDispatcher {
  public:
    // `signal_healthy`: the post-update watchdog's healthy signal; empty when the
    // watchdog is not armed.
    explicit WatchdogBridgeDispatcher(std::function<void()> signal_healthy = {});
    // Over the watchdog's signal handle: acts (and logs) only while the watchdog is armed,
    // so the bridge can be made before the watchdog starts.
    explicit WatchdogBridgeDispatcher(watchdog::WatchdogSignals signals);

    // Called with the `type` of every server message; only "heartbeat_response" acts.
    // Always succeeds and sends nothing.
    void dispatch(std::string_view message_type) const;
    // The command-websocket entry: acts on heartbeat responses only, never sends.
    boost::asio::awaitable<tl::expected<void, rmm_commandws::WsError>> dispatch(
        rmm_commandws::ServerMessage message, rmm_commandws::OutboundSender sender) override;

  private:
    // Delivers the signal; false when there was no one to deliver it to. Empty: never armed.
    std::function<bool()> signal_healthy_;
};

}  // namespace rmm_self_update
