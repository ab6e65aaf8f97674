#include "rmm_diagnostic/module.hpp"

#include <utility>

namespace rmm_diagnostic {

rmm_agent_api::Module make_module(const rmm_agent_api::AgentContext&,
                                  dispatch::DiagnosticConfig config) {
    rmm_agent_api::Module module;
    module.name = "diagnostic";
    dispatch::register_handlers(module.handlers, std::move(config));
    return module;
}

}  // namespace rmm_diagnostic
