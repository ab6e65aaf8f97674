#include "rmm_self_update/watchdog_bridge.hpp"

#include <utility>

#include <rmm_base/log.hpp>

namespace rmm_self_update {

WatchdogBridgeDispatcher::WatchdogBridgeDispatcher(std::function<void()> signal_healthy) {
    if (signal_healthy) {
        signal_healthy_ = [fn = std::move(signal_healthy)] {
            fn();
            return true;
        };
    }
}

WatchdogBridgeDispatcher::WatchdogBridgeDispatcher(watchdog::WatchdogSignals signals)
    : signal_healthy_([signals = std::move(signals)] { return signals.signal_healthy(); }) {}

void WatchdogBridgeDispatcher::dispatch(std::string_view message_type) const {
    if (message_type != "heartbeat_response" || !signal_healthy_) return;
    if (!signal_healthy_()) return;
    rmm_base::log::debug("veltrane_agent_server::cli::daemon", "",
                         {{"event", "watchdog.signal_healthy_from_heartbeat"}});
}

}  // namespace rmm_self_update
