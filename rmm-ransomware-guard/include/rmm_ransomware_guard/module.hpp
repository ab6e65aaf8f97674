// The ransomware guard as a module of the agent: its watcher starts when the link comes up
// and stops with the link's watchers.
#pragma once

#include <filesystem>

#include <rmm_agent_api/context.hpp>
#include <rmm_agent_api/module.hpp>

#include "rmm_ransomware_guard/config.hpp"

namespace rmm_ransomware_guard {

struct GuardModuleConfig {
    // The guard's settings file (the executable's settings say where).
    std::filesystem::path config_path;
};

[[nodiscard]] rmm_agent_api::Module make_module(const rmm_agent_api::AgentContext& ctx,
                                                GuardModuleConfig config);

}  // namespace rmm_ransomware_guard
