#include "rmm_ransomware_guard/module.hpp"

#include <utility>

#include "rmm_ransomware_guard/task.hpp"

namespace rmm_ransomware_guard {

rmm_agent_api::Module make_module(const rmm_agent_api::AgentContext& ctx,
                                  GuardModuleConfig config) {
    rmm_agent_api::Module module;
    module.name = "ransomware-guard";
    module.on_link_up =
        [ex = ctx.executor, path = std::move(config.config_path), time = ctx.time](
            const rmm_agent_api::LinkUp& up) -> std::optional<rmm_base::rt::TaskHandle<void>> {
        return spawn_ransomware_guard(ex, up.publisher, up.stop, path, time);
    };
    return module;
}

}  // namespace rmm_ransomware_guard
