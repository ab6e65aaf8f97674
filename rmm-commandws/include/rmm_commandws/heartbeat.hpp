// Websocket heartbeats: the payload builder and the per-connection scheduler.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include <rmm_base/rt.hpp>

#include "rmm_commandws/error.hpp"
#include "rmm_commandws/types.hpp"
#include "rmm_commandws/writer.hpp"

namespace rmm_commandws::heartbeat {

class HeartbeatPayloadBuilder {
  public:
    virtual ~HeartbeatPayloadBuilder() = default;
    virtual boost::asio::awaitable<tl::expected<Json, WsError>> build(HeartbeatTier tier) = 0;
};

// The same members for every tier (sorted keys): agentVariant, agentVersion, capabilities,
// isServer, platform, tier.
class StaticPayloadBuilder final : public HeartbeatPayloadBuilder {
  public:
    StaticPayloadBuilder(std::string agent_version, std::vector<std::string> capabilities)
        : agent_version_(std::move(agent_version)), capabilities_(std::move(capabilities)) {}
    boost::asio::awaitable<tl::expected<Json, WsError>> build(HeartbeatTier tier) override;
    // The payload, without waiting.
    Json payload(HeartbeatTier tier) const;

  private:
    std::string agent_version_;
    std::vector<std::string> capabilities_;
};

struct SchedulerPeriods {
    std::chrono::milliseconds light{std::chrono::seconds(60)};
    std::chrono::milliseconds full{std::chrono::seconds(300)};
    std::chrono::milliseconds extended{std::chrono::seconds(3600)};
    // The clock the tiers are scheduled on (its monotonic time).
    const rmm_agent_api::TimeSource* time = &rmm_agent_api::system_time();
};

// One heartbeat: build, wrap, send (best effort); counts veltrane_heartbeats_sent_total.
boost::asio::awaitable<void> send_tier(std::shared_ptr<HeartbeatPayloadBuilder> builder,
                                       OutboundSender sender, HeartbeatTier tier);

// Light and full at once, then each tier on its period until the token is cancelled.
rmm_base::rt::TaskHandle<tl::expected<void, WsError>> spawn_scheduler(
    const rmm_base::rt::Executor& ex, std::shared_ptr<HeartbeatPayloadBuilder> builder,
    OutboundSender sender, rmm_base::rt::CancellationToken token, SchedulerPeriods periods = {});

}  // namespace rmm_commandws::heartbeat
