// The four firewall commands, the conversions between the wire rule and the rule record,
// the extended heartbeat's firewall section, and the services of the daemon's wiring: the
// start-up restore of persisted sessions and the forwarder of revert notices.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <rmm_agent_api/collectors.hpp>
#include <rmm_agent_api/link.hpp>
#include <rmm_agent_api/publisher.hpp>
#include <rmm_agent_api/registry.hpp>
#include <rmm_agent_api/service.hpp>
#include <rmm_protocol/commands.hpp>
#include <rmm_protocol/events.hpp>

#include "rmm_firewall/firewall_dispatch.hpp"

namespace rmm_firewall {

// Wire rule -> rule record. Chain, action and protocol are read as their vocabulary's texts
// with ASCII case ignored; any other chain (the empty text included) is INPUT, any other
// action ALLOW, and any other protocol leaves the record without one.
[[nodiscard]] FirewallRule proto_to_rule(const rmm_protocol::FirewallRule& rule);
rmm_protocol::FirewallRule rule_to_proto(const FirewallRule& rule);

// {"snapshot":{...}} of the collect command (keys in byte order at every level).
std::string collect_result_json(const FirewallSnapshot& snapshot);
// {"applied_at":"…","native_id":"…"|null}
std::string apply_result_json(const ApplyResult& result);

// The extended heartbeat's firewall payload, listed afresh through the host's runner; none
// when no listing could be taken.
std::optional<rmm_protocol::FirewallSnapshotPayload> collect_firewall_snapshot_for_heartbeat(
    const HostFirewall& host);
// The heartbeat row that fills it (tier Extended).
rmm_agent_api::HeartbeatCollector firewall_heartbeat_row(HostFirewall host);

// The confirm and revert commands' bodies.
boost::asio::awaitable<rmm_protocol::CommandReply> dispatch_firewall_confirm(
    FirewallDispatch& dispatch, std::string correlation_id, std::string session_id);
boost::asio::awaitable<rmm_protocol::CommandReply> dispatch_firewall_revert(
    FirewallDispatch& dispatch, std::string correlation_id, std::string session_id);

// Registers the collect, apply, confirm and revert handlers.
void register_handlers(rmm_agent_api::HandlerRegistry& registry,
                       const std::shared_ptr<FirewallDispatch>& dispatch);

// The dispatch and its notice queue, made once at start-up.
struct FirewallFeature {
    std::shared_ptr<FirewallDispatch> dispatch;
    RevertNoticeChannel notices{kNoticeQueueCapacity};
};
FirewallFeature make_firewall_feature(rmm_base::rt::Executor ex, FirewallDispatchConfig config);

// Start: restores every persisted session (before the link comes up). Nothing to stop.
std::unique_ptr<rmm_agent_api::Service> make_session_restore_service(
    std::shared_ptr<FirewallDispatch> dispatch);

// Publishes every notice as an AgentFirewallRevertedEvent on
// "tenant.{t}.agent.{a}.event.firewall.reverted" (no link: logged and dropped).
std::unique_ptr<rmm_agent_api::Service> make_revert_forwarder(
    rmm_base::rt::Executor ex, RevertNoticeChannel notices,
    std::shared_ptr<const rmm_agent_api::LinkPublisher> link);

}  // namespace rmm_firewall
