#include "rmm_pty/module.hpp"

#include <utility>

namespace rmm_pty {

rmm_agent_api::Module make_module(const rmm_agent_api::AgentContext& ctx,
                                  commands::TerminalDispatchConfig config) {
    rmm_agent_api::Module module;
    module.name = "terminals";
    if (!config.link) config.link = ctx.link;
    config.time = ctx.time;
    commands::register_handlers(module.handlers, std::move(config));
    return module;
}

}  // namespace rmm_pty
