// Self-update as a module of the agent: the update command and the duplicate-package
// clean-up. The update's status events go out on the context's link.
#pragma once

#include <memory>
#include <string>

#include <rmm_agent_api/context.hpp>
#include <rmm_agent_api/module.hpp>

#include "rmm_self_update/auto_update/dispatcher.hpp"

namespace rmm_self_update {

struct SelfUpdateModuleConfig {
    // The executable's build version.
    std::string running_version;
    // The upgrade settings the update command's runs use.
    std::shared_ptr<const auto_update::AutoUpdateConfig> auto_update;
};

// Services: "package-cleanup" (not stopped; its detached second pass runs on until the
// process ends).
[[nodiscard]] rmm_agent_api::Module make_module(const rmm_agent_api::AgentContext& ctx,
                                                const SelfUpdateModuleConfig& config);

}  // namespace rmm_self_update
