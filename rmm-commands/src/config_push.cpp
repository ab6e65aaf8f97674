#include "rmm_commands/config_push.hpp"

#include <memory>
#include <utility>

#include "rmm_agent_api/replies.hpp"

namespace rmm_commands {

void register_config_push(rmm_agent_api::HandlerRegistry& registry,
                          std::vector<ConfigPushSection> sections) {
    auto list = std::make_shared<const std::vector<ConfigPushSection>>(std::move(sections));
    registry.on<rmm_protocol::ConfigPushCommand>(
        [list](rmm_agent_api::CommandContext& ctx, const rmm_protocol::ConfigPushCommand& cmd)
            -> boost::asio::awaitable<rmm_protocol::CommandReply> {
            const std::string& cid = ctx.correlation_id();
            for (const ConfigPushSection& section : *list) {
                if (!section) continue;
                auto offered = section(cmd.config_json);
                const tl::expected<bool, std::string> outcome = co_await std::move(offered);
                if (!outcome)
                    co_return rmm_agent_api::build_failed_reply(cid, "CONFIG_PUSH_FAILED",
                                                                outcome.error());
                if (*outcome) break;
            }
            co_return rmm_agent_api::build_completed_reply_with_result(cid, {});
        });
}

}  // namespace rmm_commands
