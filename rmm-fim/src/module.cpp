#include "rmm_fim/module.hpp"

#include <utility>

namespace rmm_fim {

rmm_agent_api::Module make_module(const rmm_agent_api::AgentContext& ctx, FimPaths paths) {
    rmm_agent_api::Module module;
    module.name = "fim";
    module.on_link_up =
        [ex = ctx.executor, paths = std::move(paths), time = ctx.time](
            const rmm_agent_api::LinkUp& up) -> std::optional<rmm_base::rt::TaskHandle<void>> {
        return spawn_fim_watcher(ex, up.publisher, up.stop, paths, time);
    };
    return module;
}

}  // namespace rmm_fim
