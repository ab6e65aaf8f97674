#include "rmm_self_update/update_command.hpp"

#include <utility>

#include <rmm_agent_api/replies.hpp>
#include <rmm_base/log.hpp>
#include <rmm_base/text.hpp>

namespace rmm_self_update {

namespace {

namespace log = rmm_base::log;
using rmm_agent_api::build_completed_reply_with_result;
using rmm_agent_api::build_rejected_reply;
using rmm_agent_api::CommandReply;

// The command plane's target, kept so log filters written for it still match.
constexpr std::string_view kTarget = "veltrane_agent_server::hub::dispatch";

CommandReply answer(const UpdateOptions& options, const std::string& cid,
                    const std::string& version, const std::string& command_update_id) {
    const std::string target(rmm_base::text::trim(version));
    const std::string update_id = command_update_id.empty() ? "apt:" + target : command_update_id;
    if (target.empty()) {
        return build_rejected_reply(
            cid, "UPDATE_NO_VERSION",
            "UpdateCommand.version is empty (the Linux apt auto-update needs a target version)");
    }
    const std::string& running = options.running_version;
    if (target == running) return build_completed_reply_with_result(cid, {});
    const auto& gate = options.gate;
    if (!gate || !gate->in_progress || !gate->should_dispatch || !gate->start) {
        return build_rejected_reply(cid, "COMMAND_NOT_IMPLEMENTED",
                                    "agent dispatcher for cmd_update not wired yet");
    }
    if (!gate->should_dispatch(target, running)) return build_completed_reply_with_result(cid, {});
    bool idle = false;
    if (!gate->in_progress->compare_exchange_strong(idle, true))
        return build_completed_reply_with_result(cid, {});
    log::info(kTarget, "",
              {{"event", "auto_update.nats.start"},
               {"current", running},
               {"target", target},
               {"update_id", update_id}});
    gate->start(target, update_id, running);
    return build_completed_reply_with_result(cid, {});
}

// A coroutine with value parameters only: nothing it reads can end before it runs.
boost::asio::awaitable<CommandReply> handle(std::shared_ptr<const UpdateOptions> options,
                                            std::string cid, std::string version,
                                            std::string update_id) {
    co_return answer(*options, cid, version, update_id);
}

}  // namespace

void register_update_handler(rmm_agent_api::HandlerRegistry& registry, UpdateOptions options) {
    auto shared = std::make_shared<const UpdateOptions>(std::move(options));
    registry.on<rmm_protocol::UpdateCommand>(
        [shared](rmm_agent_api::CommandContext& ctx, const rmm_protocol::UpdateCommand& cmd) {
            return handle(shared, ctx.correlation_id(), cmd.version, cmd.update_id);
        });
}

}  // namespace rmm_self_update
