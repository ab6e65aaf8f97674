#include "rmm_firewall/module.hpp"

#include <chrono>
#include <utility>

#include "rmm_firewall/retention.hpp"

namespace rmm_firewall {

rmm_agent_api::Module make_module(const rmm_agent_api::AgentContext& ctx,
                                  FirewallDispatchConfig config) {
    rmm_agent_api::Module module;
    module.name = "firewall";
    module.retention.add(snapshot_retention_rule(config.snapshot_dir));
    config.time = ctx.time;
    const HostFirewall host = config.host;
    auto firewall =
        std::make_shared<FirewallFeature>(make_firewall_feature(ctx.executor, std::move(config)));
    register_handlers(module.handlers, firewall->dispatch);
    module.heartbeat_rows.add(firewall_heartbeat_row(host));
    module.services.push_back(
        {.name = "firewall-sessions",
         .grace = std::chrono::milliseconds(0),
         .stop = rmm_agent_api::StopPlan::never(),
         .make = [firewall] { return make_session_restore_service(firewall->dispatch); }});
    // Publishes on the link, like the link's own tasks: never stopped, it ends with the process.
    module.services.push_back({.name = "firewall-revert-forwarder",
                               .grace = std::chrono::milliseconds(0),
                               .stop = rmm_agent_api::StopPlan::never(),
                               .make = [firewall, ex = ctx.executor, link = ctx.link] {
                                   return make_revert_forwarder(ex, firewall->notices, link->get());
                               }});
    return module;
}

}  // namespace rmm_firewall
