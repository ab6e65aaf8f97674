// OS patching as a module of the agent: the patch commands and the periodic patch scan,
// which reports over the context's link.
#pragma once

#include <optional>
#include <string>

#include <rmm_agent_api/context.hpp>
#include <rmm_agent_api/module.hpp>
#include <rmm_base/rt/sync.hpp>

#include "rmm_patching/patch_commands.hpp"

namespace rmm_patching {

struct PatchingModuleConfig {
    // The commands' settings; their engine factory is also the one the periodic scan reads
    // the host's updates with.
    PatchCommandsConfig commands;
    // The scan period's setting (none: the default period).
    std::optional<std::string> scan_interval;
    // Ends the scan loop (the daemon cancels it when its shutdown begins).
    rmm_base::rt::CancellationToken scan_stop;
};

// Services: "patch-scan" (stopped in its turn within 2 s). Without a link when its turn
// comes, the scan loop has nothing to report on and ends.
[[nodiscard]] rmm_agent_api::Module make_module(const rmm_agent_api::AgentContext& ctx,
                                                PatchingModuleConfig config);

}  // namespace rmm_patching
