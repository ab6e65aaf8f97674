// Turns every heartbeat response of the command websocket into a healthy signal for the
// post-update watchdog. The wiring hands it the type of each server message.
#pragma once

#include <functional>
#include <string_view>

#include "rmm_self_update/watchdog/signals.hpp"

namespace rmm_self_update {

class WatchdogBridgeDispatcher final {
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

  private:
    // Delivers the signal; false when there was no one to deliver it to. Empty: never armed.
    std::function<bool()> signal_healthy_;
};

}  // namespace rmm_self_update
