#include "rmm_firewall/commands.hpp"

#include <nlohmann/json.hpp>
#include <rmm_agent_api/replies.hpp>
#include <rmm_base/log.hpp>
#include <rmm_base/rt/task.hpp>
#include <rmm_common/ids.hpp>
#include <rmm_protocol/agent_event.hpp>

#include "text.hpp"

namespace rmm_firewall {

namespace asio = boost::asio;
namespace rt = rmm_base::rt;
namespace log = rmm_base::log;
namespace fr = rmm_common::firewall;
namespace ft = rmm_firewall::text;
using rmm_protocol::CommandReply;

namespace {

constexpr std::string_view kTarget = "rmm_firewall::commands";

std::string trimmed(std::string_view s) {
    return std::string(ft::trim(s));
}

nlohmann::json opt(const std::optional<std::string>& v) {
    return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
}

}  // namespace

FirewallRule proto_to_rule(const rmm_protocol::FirewallRule& p) {
    FirewallRule r;
    r.id = p.id;
    r.chain = fr::chain_from_text(p.chain).value_or(fr::FirewallChain::Input);
    r.action = fr::action_from_text(p.action).value_or(fr::FirewallAction::Allow);
    if (p.protocol) r.protocol = fr::protocol_from_text(*p.protocol);
    r.source = p.source;
    r.destination = p.destination;
    r.port = p.port;
    r.interface_in = p.interface_in;
    r.interface_out = p.interface_out;
    if (!p.conn_state.empty()) r.conn_state = p.conn_state;
    r.comment = p.comment;
    r.raw = p.raw;
    return r;
}

rmm_protocol::FirewallRule rule_to_proto(const FirewallRule& r) {
    rmm_protocol::FirewallRule p;
    p.id = r.id;
    p.chain = std::string(fr::chain_text(r.chain));
    p.action = std::string(fr::action_text(r.action));
    if (r.protocol) p.protocol = std::string(fr::protocol_text(*r.protocol));
    p.source = r.source;
    p.destination = r.destination;
    p.port = r.port;
    p.interface_in = r.interface_in;
    p.interface_out = r.interface_out;
    if (r.conn_state) p.conn_state = *r.conn_state;
    p.comment = r.comment;
    p.raw = r.raw;
    return p;
}

std::string collect_result_json(const FirewallSnapshot& snap) {
    nlohmann::json rules = nlohmann::json::array();
    for (const auto& rule : snap.rules) {
        const auto p = rule_to_proto(rule);
        nlohmann::json j;
        j["action"] = p.action;
        j["chain"] = p.chain;
        j["comment"] = opt(p.comment);
        j["conn_state"] = p.conn_state;
        j["destination"] = opt(p.destination);
        j["id"] = p.id;
        j["interface_in"] = opt(p.interface_in);
        j["interface_out"] = opt(p.interface_out);
        j["port"] = opt(p.port);
        j["protocol"] = opt(p.protocol);
        j["raw"] = p.raw;
        j["source"] = opt(p.source);
        rules.push_back(std::move(j));
    }
    nlohmann::json s;
    s["collected_at"] = snap.collected_at;
    s["default_policies_json"] = fr::default_policies_json(snap.default_policies);
    s["engine"] = std::string(fr::engine_text(snap.engine));
    s["raw_output"] = opt(snap.raw_output);
    s["rule_count"] = snap.rule_count;
    s["rules"] = std::move(rules);
    nlohmann::json out;
    out["snapshot"] = std::move(s);
    return out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string apply_result_json(const ApplyResult& result) {
    nlohmann::json out;
    out["applied_at"] = result.applied_at;
    out["native_id"] = opt(result.native_id);
    return out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<rmm_protocol::FirewallSnapshotPayload> collect_firewall_snapshot_for_heartbeat(
    const HostFirewall& host) {
    auto snap = host.collect_snapshot(*host.runner);
    if (!snap) return std::nullopt;
    rmm_protocol::FirewallSnapshotPayload p;
    p.captured_at = rmm_agent_api::rfc3339_to_proto_timestamp(snap->collected_at);
    p.default_policies_json = fr::default_policies_json(snap->default_policies);
    p.engine = std::string(fr::engine_text(snap->engine));
    for (const auto& r : snap->rules) p.rules.push_back(rule_to_proto(r));
    p.rule_count = snap->rule_count;
    p.raw_output = snap->raw_output;
    return p;
}

rmm_agent_api::HeartbeatCollector firewall_heartbeat_row(HostFirewall host) {
    rmm_agent_api::HeartbeatCollector row;
    row.name = "firewall";
    row.tier = rmm_agent_api::CollectorTier::Extended;
    // The listing's programs have 60 s each; the heartbeat waits for them.
    row.budget = std::chrono::seconds(180);
    row.collect = [host = std::move(host)]()
        -> tl::expected<rmm_agent_api::HeartbeatCollector::Write, rmm_agent_api::CollectorFailure> {
        auto payload = collect_firewall_snapshot_for_heartbeat(host);
        return [p = std::move(payload)](rmm_protocol::HeartbeatInventoryEvent& hb) {
            if (hb.extended) hb.extended->firewall = p;
        };
    };
    return row;
}

asio::awaitable<CommandReply> dispatch_firewall_confirm(FirewallDispatch& dispatch,
                                                        std::string correlation_id,
                                                        std::string session_id) {
    if (!rmm_common::ids::is_uuid_like(trimmed(session_id)))
        co_return rmm_agent_api::build_rejected_reply(correlation_id, "VALIDATION_ERROR",
                                                      "session_id must be a canonical UUID");
    auto op = dispatch.confirm(session_id);
    auto r = co_await std::move(op);
    if (!r)
        co_return rmm_agent_api::build_rejected_reply(correlation_id, "FIREWALL_CONFIRM_FAILED",
                                                      r.error());
    co_return rmm_agent_api::build_completed_reply_with_result(correlation_id,
                                                               "{\"persisted_at\":\"" + *r + "\"}");
}

asio::awaitable<CommandReply> dispatch_firewall_revert(FirewallDispatch& dispatch,
                                                       std::string correlation_id,
                                                       std::string session_id) {
    if (!rmm_common::ids::is_uuid_like(trimmed(session_id)))
        co_return rmm_agent_api::build_rejected_reply(correlation_id, "VALIDATION_ERROR",
                                                      "session_id must be a canonical UUID");
    auto op = dispatch.revert(session_id);
    auto r = co_await std::move(op);
    if (!r)
        co_return rmm_agent_api::build_rejected_reply(correlation_id, "FIREWALL_REVERT_FAILED",
                                                      r.error());
    co_return rmm_agent_api::build_completed_reply_with_result(correlation_id,
                                                               "{\"reverted_at\":\"" + *r + "\"}");
}

void register_handlers(rmm_agent_api::HandlerRegistry& registry,
                       const std::shared_ptr<FirewallDispatch>& dispatch) {
    registry.on<rmm_protocol::CmdFirewallCollect>(
        [dispatch](rmm_agent_api::CommandContext& ctx,
                   const rmm_protocol::CmdFirewallCollect&) -> asio::awaitable<CommandReply> {
            const std::string& cid = ctx.correlation_id();
            auto job = [host = dispatch->host()] { return host.collect_snapshot(*host.runner); };
            auto op = rt::spawn_blocking(job);
            auto snap = co_await std::move(op);
            if (!snap)
                co_return rmm_agent_api::build_rejected_reply(cid, "FIREWALL_COLLECT_FAILED",
                                                              snap.error());
            co_return rmm_agent_api::build_completed_reply_with_result(cid,
                                                                       collect_result_json(*snap));
        });
    registry.on<rmm_protocol::CmdFirewallApply>(
        [dispatch](rmm_agent_api::CommandContext& ctx,
                   const rmm_protocol::CmdFirewallApply& cmd) -> asio::awaitable<CommandReply> {
            const std::string& cid = ctx.correlation_id();
            if (!rmm_common::ids::is_uuid_like(trimmed(cmd.session_id)))
                co_return rmm_agent_api::build_rejected_reply(
                    cid, "VALIDATION_ERROR", "session_id must be a canonical UUID");
            std::optional<FirewallRule> rule;
            if (cmd.rule) {
                rule = proto_to_rule(*cmd.rule);
                if (auto v = fr::validate_firewall_rule(*rule); !v)
                    co_return rmm_agent_api::build_rejected_reply(
                        cid, "VALIDATION_ERROR", "invalid firewall rule: " + v.error());
            }
            // No upper bound: 4294967295 s effectively never reverts by itself.
            const std::uint32_t delay = cmd.auto_revert_seconds == 0 ? 60 : cmd.auto_revert_seconds;
            auto op =
                dispatch->apply(cmd.session_id, cmd.operation, std::move(rule), cmd.rule_id, delay);
            auto r = co_await std::move(op);
            if (!r)
                co_return rmm_agent_api::build_rejected_reply(cid, "FIREWALL_APPLY_FAILED",
                                                              r.error());
            co_return rmm_agent_api::build_completed_reply_with_result(cid, apply_result_json(*r));
        });
    registry.on<rmm_protocol::CmdFirewallConfirm>(
        [dispatch](rmm_agent_api::CommandContext& ctx,
                   const rmm_protocol::CmdFirewallConfirm& cmd) -> asio::awaitable<CommandReply> {
            auto op = dispatch_firewall_confirm(*dispatch, ctx.correlation_id(), cmd.session_id);
            auto reply = co_await std::move(op);
            co_return reply;
        });
    registry.on<rmm_protocol::CmdFirewallRevert>(
        [dispatch](rmm_agent_api::CommandContext& ctx,
                   const rmm_protocol::CmdFirewallRevert& cmd) -> asio::awaitable<CommandReply> {
            auto op = dispatch_firewall_revert(*dispatch, ctx.correlation_id(), cmd.session_id);
            auto reply = co_await std::move(op);
            co_return reply;
        });
}

FirewallFeature make_firewall_feature(rt::Executor ex, FirewallDispatchConfig config) {
    FirewallFeature f;
    f.dispatch = FirewallDispatch::create(std::move(ex), std::move(config), f.notices);
    return f;
}

namespace {

class SessionRestoreService final : public rmm_agent_api::Service {
  public:
    explicit SessionRestoreService(std::shared_ptr<FirewallDispatch> d) : dispatch_(std::move(d)) {}
    std::string_view name() const override { return "firewall-sessions"; }
    asio::awaitable<tl::expected<void, std::string>> start() override {
        auto d = dispatch_;
        auto job = [d] { return d->restore_persisted(); };
        auto op = rt::spawn_blocking(job);
        (void)co_await std::move(op);
        co_return tl::expected<void, std::string>{};
    }
    asio::awaitable<void> stop(std::chrono::milliseconds) override { co_return; }

  private:
    std::shared_ptr<FirewallDispatch> dispatch_;
};

asio::awaitable<void> forward_notices(RevertNoticeChannel notices,
                                      std::shared_ptr<const rmm_agent_api::LinkPublisher> link) {
    for (;;) {
        auto next = notices.recv();
        auto notice = co_await std::move(next);
        if (!notice) co_return;
        if (!link) {
            log::warn(kTarget, "",
                      {{"event", "firewall.reverted.publish_err"}, {"error", "no NATS link"}});
            continue;
        }
        auto event = link->envelope();
        rmm_protocol::AgentFirewallRevertedEvent payload;
        payload.session_id = notice->session_id;
        payload.status = notice->status;
        payload.message = notice->message;
        event.event = std::move(payload);
        auto op = link->publish_event("firewall.reverted", event);
        auto sent = co_await std::move(op);
        if (sent) {
            log::info(kTarget, "", {{"event", "firewall.reverted.publish_ok"}});
        } else {
            log::warn(
                kTarget, "",
                {{"event", "firewall.reverted.publish_err"}, {"error", sent.error().to_string()}});
        }
    }
}

class RevertForwarderService final : public rmm_agent_api::Service {
  public:
    RevertForwarderService(rt::Executor ex, RevertNoticeChannel notices,
                           std::shared_ptr<const rmm_agent_api::LinkPublisher> link)
        : ex_(std::move(ex)), notices_(std::move(notices)), link_(std::move(link)) {}
    std::string_view name() const override { return "firewall-revert-forwarder"; }
    asio::awaitable<tl::expected<void, std::string>> start() override {
        task_ = rt::spawn(ex_, forward_notices(notices_, link_));
        co_return tl::expected<void, std::string>{};
    }
    asio::awaitable<void> stop(std::chrono::milliseconds grace) override {
        notices_.close();
        (void)co_await task_.join_for(grace);
    }

  private:
    rt::Executor ex_;
    RevertNoticeChannel notices_;
    std::shared_ptr<const rmm_agent_api::LinkPublisher> link_;
    rt::TaskHandle<void> task_;
};

}  // namespace

std::unique_ptr<rmm_agent_api::Service> make_session_restore_service(
    std::shared_ptr<FirewallDispatch> dispatch) {
    return std::make_unique<SessionRestoreService>(std::move(dispatch));
}

std::unique_ptr<rmm_agent_api::Service> make_revert_forwarder(
    rt::Executor ex, RevertNoticeChannel notices,
    std::shared_ptr<const rmm_agent_api::LinkPublisher> link) {
    return std::make_unique<RevertForwarderService>(std::move(ex), std::move(notices),
                                                    std::move(link));
}

}  // namespace rmm_firewall
