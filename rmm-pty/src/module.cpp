#include "rmm_pty/module.hpp"

#include <utility>

namespace rmm_pty {

rmm_agent_api::Module make_module(const rmm_agent_api::AgentContext& ctx,
                                  commands::TerminalDispatchConfig config) {
    rmm_agent_api::Module module;
    module.name = "terminals";
    if (!config.publisher) config.publisher = [link = ctx.link] { return link->transport(); };
    commands::register_handlers(module.handlers, std::move(config));
    return module;
}

}  // namespace rmm_pty
