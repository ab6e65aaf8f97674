#include "rmm_pty/module.hpp"

#include <utility>

#include "rmm_pty/retention.hpp"

namespace rmm_pty {

rmm_agent_api::Module make_module(const rmm_agent_api::AgentContext& ctx,
                                  commands::TerminalDispatchConfig config) {
    rmm_agent_api::Module module;
    module.name = "terminals";
    module.retention.add(transcripts_retention_rule(config.transcripts_root, ctx.time));
    if (!config.link) config.link = ctx.link;
    config.time = ctx.time;
    commands::register_handlers(module.handlers, std::move(config));
    return module;
}

}  // namespace rmm_pty
