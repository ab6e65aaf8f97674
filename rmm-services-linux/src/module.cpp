#include "rmm_services_linux/module.hpp"

#include <utility>

namespace rmm_services_linux {

HostAdminModule make_module(const rmm_agent_api::AgentContext&, HostAdminConfig config) {
    HostAdminModule out;
    out.module.name = "host-admin";
    out.admin = register_handlers(out.module.handlers, std::move(config));
    return out;
}

}  // namespace rmm_services_linux
