#include "veltrane_agent_server/watchdog_bridge.hpp"

#include <rmm_base/log.hpp>

namespace veltrane_agent_server::cli::daemon {

void WatchdogBridgeDispatcher::dispatch(std::string_view message_type) const {
    if (message_type != "heartbeat_response" || !signal_healthy_) return;
    signal_healthy_();
    rmm_base::log::debug("veltrane_agent_server::cli::daemon", "",
                         {{"event", "watchdog.signal_healthy_from_heartbeat"}});
}

boost::asio::awaitable<tl::expected<void, rmm_commandws::WsError>> WatchdogBridgeDispatcher::dispatch(
    rmm_commandws::ServerMessage message, rmm_commandws::OutboundSender) {
    if (message.kind == rmm_commandws::ServerMessage::Kind::HeartbeatResponse) dispatch("heartbeat_response");
    co_return tl::expected<void, rmm_commandws::WsError>{};
}

}  // namespace veltrane_agent_server::cli::daemon
