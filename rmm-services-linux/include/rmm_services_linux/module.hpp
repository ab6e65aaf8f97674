// Host administration as a module of the agent, with the handlers' shared state (whose
// service-manager client the link's heartbeat also reads).
#pragma once

#include <memory>

#include <rmm_agent_api/context.hpp>
#include <rmm_agent_api/module.hpp>

#include "rmm_services_linux/handlers.hpp"

namespace rmm_services_linux {

struct HostAdminModule {
    rmm_agent_api::Module module;
    std::shared_ptr<HostAdmin> admin;
};

[[nodiscard]] HostAdminModule make_module(const rmm_agent_api::AgentContext& ctx,
                                          HostAdminConfig config);

}  // namespace rmm_services_linux
