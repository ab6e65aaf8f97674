#include "rmm_commands/dispatch.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include "rmm_agent_api/replies.hpp"
#include "rmm_base/log.hpp"

namespace rmm_commands {

namespace {

constexpr std::string_view kTarget = "rmm_commands::dispatch";
namespace ce = rmm_protocol::command_envelope;
using rmm_protocol::CommandReply;

constexpr std::string_view kTerminal = "TERMINAL_NOT_AVAILABLE";
constexpr std::string_view kSystemd = "SYSTEMD_UNAVAILABLE";
constexpr std::string_view kNoSystemBus =
    "system D-Bus not reachable from agent — service control disabled";

// Every kind whose default answer is not "not wired".
struct Rule {
    std::uint32_t tag;
    DefaultAnswer answer;
    std::string_view first = {};   // Unavailable: error code; Acknowledged: log event
    std::string_view second = {};  // Unavailable: error message
};

template <class Cmd>
constexpr Rule row(DefaultAnswer answer, std::string_view first = {},
                   std::string_view second = {}) {
    return {ce::tag_of<Cmd>(), answer, first, second};
}

namespace proto = rmm_protocol;
constexpr Rule kRules[] = {
    row<proto::ForceUpdateCommand>(DefaultAnswer::NotImplemented),
    row<proto::SessionAvailableCommand>(DefaultAnswer::NotImplemented),
    row<proto::SessionTerminateCommand>(DefaultAnswer::NotImplemented),
    row<proto::OpenTerminalCommand>(DefaultAnswer::Unavailable, kTerminal,
                                    "terminal manager not wired in this build"),
    row<proto::TerminalInputCommand>(DefaultAnswer::Unavailable, kTerminal,
                                     "terminal manager not wired"),
    row<proto::TerminalResizeCommand>(DefaultAnswer::Unavailable, kTerminal,
                                      "terminal manager not wired"),
    row<proto::TerminalCloseCommand>(DefaultAnswer::Unavailable, kTerminal,
                                     "terminal manager not wired"),
    row<proto::PatchApproveCommand>(DefaultAnswer::Acknowledged, "nats.cmd.patch.approve.ack"),
    row<proto::PatchCancelCommand>(DefaultAnswer::Acknowledged, "nats.cmd.patch.cancel.ack"),
    row<proto::PatchUninstallCommand>(DefaultAnswer::NotImplemented),
    row<proto::PatchSetAutoUpdateCommand>(DefaultAnswer::NotImplemented),
    row<proto::SetAutoUpdateManagedCommand>(DefaultAnswer::NotImplemented),
    row<proto::AppScanCommand>(DefaultAnswer::NotImplemented),
    row<proto::AppUpdateCommand>(DefaultAnswer::NotImplemented),
    row<proto::RecordingNotifyCommand>(DefaultAnswer::NotImplemented),
    // No script executor runs in this build: the poll request is acknowledged.
    row<proto::PollScriptsCommand>(DefaultAnswer::Acknowledged,
                                   "nats.cmd.poll_scripts.no_executor"),
    row<proto::ServiceStartCommand>(DefaultAnswer::Unavailable, kSystemd, kNoSystemBus),
    row<proto::ServiceStopCommand>(DefaultAnswer::Unavailable, kSystemd, kNoSystemBus),
    row<proto::ServiceRestartCommand>(DefaultAnswer::Unavailable, kSystemd, kNoSystemBus),
    row<proto::BuildRecoveryIsoTenantCommand>(DefaultAnswer::NotImplemented),
    row<proto::BuildRecoveryIsoBaseCommand>(DefaultAnswer::NotImplemented),
    row<proto::CmdRegistryOp>(DefaultAnswer::NotImplemented),
    row<proto::CmdAdOp>(DefaultAnswer::NotImplemented),
};

KindInfo info_of(std::uint32_t tag, std::string_view label) {
    const auto* rule = std::find_if(std::begin(kRules), std::end(kRules),
                                    [tag](const Rule& r) { return r.tag == tag; });
    if (rule == std::end(kRules)) return {tag, label, DefaultAnswer::NotWired, {}, {}, {}};
    switch (rule->answer) {
        case DefaultAnswer::Unavailable:
            return {tag, label, rule->answer, rule->first, rule->second, {}};
        case DefaultAnswer::Acknowledged:
            return {tag, label, rule->answer, {}, {}, rule->first};
        default:
            return {tag, label, rule->answer, {}, {}, {}};
    }
}

const KindInfo& kind_of(const std::optional<ce::Command>& command) {
    const auto& table = kind_table();
    if (!command) return table.back();
    const std::uint32_t tag = ce::tag(*command);
    const auto it =
        std::find_if(table.begin(), table.end(), [tag](const KindInfo& k) { return k.tag == tag; });
    return it == table.end() ? table.back() : *it;
}

}  // namespace

const std::vector<KindInfo>& kind_table() {
    static const std::vector<KindInfo> table = [] {
        std::vector<KindInfo> t;
        t.reserve(ce::CommandOneOf::kMembers.size() + 1);
        for (const auto& m : ce::CommandOneOf::kMembers) t.push_back(info_of(m.tag, m.name));
        t.push_back({0, "cmd_empty", DefaultAnswer::NotImplemented, {}, {}, {}});
        return t;
    }();
    return table;
}

CommandReply default_reply(const rmm_protocol::CommandEnvelope& envelope) {
    const std::string& cid = envelope.correlation_id;
    const KindInfo& kind = kind_of(envelope.command);
    switch (kind.answer) {
        case DefaultAnswer::Unavailable:
            return rmm_agent_api::build_rejected_reply(cid, kind.error_code, kind.error_message);
        case DefaultAnswer::Acknowledged:
            rmm_base::log::info(kTarget, "", {{"event", kind.log_event}, {"correlation_id", cid}});
            return rmm_agent_api::build_completed_reply_with_result(cid, {});
        case DefaultAnswer::NotImplemented:
        case DefaultAnswer::NotWired:
            break;
    }
    return rmm_agent_api::build_rejected_reply(
        cid, "COMMAND_NOT_IMPLEMENTED",
        "agent dispatcher for " + std::string(kind.label) + " not wired yet");
}

boost::asio::awaitable<CommandReply> dispatch_command(
    const rmm_agent_api::HandlerRegistry& registry, rmm_agent_api::CommandContext& ctx) {
    const auto& command = ctx.envelope.command;
    const rmm_agent_api::CommandHandler* handler =
        command ? registry.find(ce::tag(*command)) : nullptr;
    if (handler == nullptr || !*handler) co_return default_reply(ctx.envelope);
    auto handled = (*handler)(ctx);
    auto reply = co_await std::move(handled);
    co_return reply;
}

}  // namespace rmm_commands
