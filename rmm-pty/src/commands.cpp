#include "rmm_pty/commands.hpp"

#include <algorithm>

#include <rmm_agent_api/replies.hpp>
#include <rmm_base/log.hpp>
#include <rmm_base/text.hpp>
#include <rmm_common/ids.hpp>

#include "rmm_pty/nats_sink.hpp"

namespace rmm_pty::commands {
namespace {

namespace asio = boost::asio;
namespace log = rmm_base::log;
using rmm_agent_api::build_completed_reply_with_result;
using rmm_agent_api::build_failed_reply;
using rmm_agent_api::build_rejected_reply;
constexpr std::string_view kTarget = "veltrane_agent_server::nats_setup";
constexpr std::string_view kNotWired = "terminal manager not wired";

// Sizes arrive as 32-bit values; the terminal takes 16 bits (larger values are clamped).
std::uint16_t clamp16(std::uint32_t v) {
    return static_cast<std::uint16_t>(std::min<std::uint32_t>(v, 65535));
}

}  // namespace

asio::awaitable<CommandReply> dispatch_open_terminal(
    const std::string& correlation_id, std::shared_ptr<const rmm_agent_api::LinkPublisher> link,
    const rmm_protocol::OpenTerminalCommand& cmd, const TerminalDispatchConfig* cfg) {
    if (cfg == nullptr || !cfg->manager || !cfg->policy)
        co_return build_rejected_reply(correlation_id, "TERMINAL_NOT_AVAILABLE",
                                       "terminal manager not wired in this build");
    const std::string id(rmm_base::text::trim(cmd.session_id));
    if (id.empty())
        co_return build_rejected_reply(correlation_id, "VALIDATION_ERROR", "session_id required");
    if (!rmm_common::ids::is_uuid_like(id))
        co_return build_rejected_reply(correlation_id, "VALIDATION_ERROR",
                                       "session_id must be a canonical UUID");
    if (cmd.cols == 0 || cmd.rows == 0)
        co_return build_rejected_reply(correlation_id, "VALIDATION_ERROR",
                                       "cols and rows must be non-zero");
    types::SessionSpec spec;
    spec.session_id = types::SessionId(id);
    spec.user = cfg->policy->default_user;
    spec.shell = std::nullopt;
    spec.correlation_id = correlation_id;
    spec.cols = clamp16(cmd.cols);
    spec.rows = clamp16(cmd.rows);
    session::SessionContext ctx;
    ctx.transcripts_root = cfg->transcripts_root;
    ctx.cgroup_root = cfg->cgroup_root;
    ctx.policy = cfg->policy;
    ctx.sink = std::make_shared<nats_sink::NatsTerminalOutputSink>(std::move(link), cfg->time);
    ctx.time = cfg->time;
    ctx.selinux = cfg->selinux;
    ctx.limits = cfg->limits;
    auto op = cfg->manager->open(std::move(spec), std::move(ctx));
    auto opened = co_await std::move(op);
    if (!opened) {
        const std::string text = opened.error().to_string();
        log::warn(kTarget, "",
                  {{"event", "nats.cmd.terminal.open.err"},
                   {"session_id", id},
                   {"error", text},
                   {"correlation_id", correlation_id}});
        co_return build_failed_reply(correlation_id, "TERMINAL_OPEN_FAILED", text);
    }
    log::info(kTarget, "",
              {{"event", "nats.cmd.terminal.open.ok"},
               {"session_id", id},
               {"correlation_id", correlation_id}});
    co_return build_completed_reply_with_result(correlation_id, "");
}

asio::awaitable<CommandReply> dispatch_terminal_input(const std::string& correlation_id,
                                                      const rmm_protocol::TerminalInputCommand& cmd,
                                                      const TerminalDispatchConfig* cfg) {
    if (cfg == nullptr || !cfg->manager)
        co_return build_rejected_reply(correlation_id, "TERMINAL_NOT_AVAILABLE", kNotWired);
    auto op = cfg->manager->input(types::SessionId(cmd.session_id), cmd.data);
    auto outcome = co_await std::move(op);
    if (!outcome) {
        const std::string text = outcome.error().to_string();
        log::warn(kTarget, "",
                  {{"event", "nats.cmd.terminal.input.err"},
                   {"session_id", cmd.session_id},
                   {"error", text},
                   {"correlation_id", correlation_id}});
        co_return build_failed_reply(correlation_id, "TERMINAL_INPUT_FAILED", text);
    }
    // Written, queued, empty, or dropped (rate limit, backlog; logged by the session): all
    // are answered as completed.
    co_return build_completed_reply_with_result(correlation_id, "");
}

asio::awaitable<CommandReply> dispatch_terminal_resize(
    const std::string& correlation_id, const rmm_protocol::TerminalResizeCommand& cmd,
    const TerminalDispatchConfig* cfg) {
    if (cfg == nullptr || !cfg->manager)
        co_return build_rejected_reply(correlation_id, "TERMINAL_NOT_AVAILABLE", kNotWired);
    if (cmd.cols == 0 || cmd.rows == 0)
        co_return build_rejected_reply(correlation_id, "VALIDATION_ERROR",
                                       "cols and rows must be non-zero");
    auto op = cfg->manager->resize(types::SessionId(cmd.session_id), clamp16(cmd.cols),
                                   clamp16(cmd.rows));
    auto resized = co_await std::move(op);
    if (!resized) {
        const std::string text = resized.error().to_string();
        log::warn(kTarget, "",
                  {{"event", "nats.cmd.terminal.resize.err"},
                   {"session_id", cmd.session_id},
                   {"error", text},
                   {"correlation_id", correlation_id}});
        co_return build_failed_reply(correlation_id, "TERMINAL_RESIZE_FAILED", text);
    }
    co_return build_completed_reply_with_result(correlation_id, "");
}

asio::awaitable<CommandReply> dispatch_terminal_close(const std::string& correlation_id,
                                                      const rmm_protocol::TerminalCloseCommand& cmd,
                                                      const TerminalDispatchConfig* cfg) {
    if (cfg == nullptr || !cfg->manager)
        co_return build_rejected_reply(correlation_id, "TERMINAL_NOT_AVAILABLE", kNotWired);
    (void)cfg->manager->close(types::SessionId(cmd.session_id));
    log::info(kTarget, "",
              {{"event", "nats.cmd.terminal.close.ok"},
               {"session_id", cmd.session_id},
               {"reason", cmd.reason},
               {"correlation_id", correlation_id}});
    co_return build_completed_reply_with_result(correlation_id, "");
}

void register_handlers(rmm_agent_api::HandlerRegistry& registry,
                       std::optional<TerminalDispatchConfig> cfg) {
    auto shared = cfg ? std::make_shared<const TerminalDispatchConfig>(std::move(*cfg)) : nullptr;
    registry.on<rmm_protocol::OpenTerminalCommand>(
        [shared](rmm_agent_api::CommandContext& ctx,
                 const rmm_protocol::OpenTerminalCommand& cmd) -> asio::awaitable<CommandReply> {
            std::shared_ptr<const rmm_agent_api::LinkPublisher> link;
            if (shared && shared->link) link = shared->link->get();
            // Before the link's slot is filled: the command's own publisher, which lives as
            // long as the command loop.
            if (!link) link = rmm_agent_api::LinkPublisher::borrowing(ctx.publisher, ctx.subjects);
            auto op =
                dispatch_open_terminal(ctx.correlation_id(), std::move(link), cmd, shared.get());
            auto reply = co_await std::move(op);
            co_return reply;
        });
    registry.on<rmm_protocol::TerminalInputCommand>(
        [shared](rmm_agent_api::CommandContext& ctx,
                 const rmm_protocol::TerminalInputCommand& cmd) -> asio::awaitable<CommandReply> {
            auto op = dispatch_terminal_input(ctx.correlation_id(), cmd, shared.get());
            auto reply = co_await std::move(op);
            co_return reply;
        });
    registry.on<rmm_protocol::TerminalResizeCommand>(
        [shared](rmm_agent_api::CommandContext& ctx,
                 const rmm_protocol::TerminalResizeCommand& cmd) -> asio::awaitable<CommandReply> {
            auto op = dispatch_terminal_resize(ctx.correlation_id(), cmd, shared.get());
            auto reply = co_await std::move(op);
            co_return reply;
        });
    registry.on<rmm_protocol::TerminalCloseCommand>(
        [shared](rmm_agent_api::CommandContext& ctx,
                 const rmm_protocol::TerminalCloseCommand& cmd) -> asio::awaitable<CommandReply> {
            auto op = dispatch_terminal_close(ctx.correlation_id(), cmd, shared.get());
            auto reply = co_await std::move(op);
            co_return reply;
        });
}

}  // namespace rmm_pty::commands
