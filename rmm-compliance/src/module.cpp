#include "rmm_compliance/module.hpp"

#include <utility>

namespace rmm_compliance {

rmm_agent_api::Module make_module(const rmm_agent_api::AgentContext& ctx,
                                  scan::ComplianceConfig config) {
    rmm_agent_api::Module module;
    module.name = "compliance";
    config.install.package_manager = ctx.host.package_manager;
    config.install.path_env = ctx.host.path;
    config.scan.path_env = ctx.host.path;
    config.time = ctx.time;
    if (!config.link) config.link = ctx.link;
    scan::register_handlers(module.handlers, std::move(config));
    return module;
}

}  // namespace rmm_compliance
