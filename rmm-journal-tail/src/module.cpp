#include "rmm_journal_tail/module.hpp"

#include <utility>

namespace rmm_journal_tail {

rmm_agent_api::Module make_module(const rmm_agent_api::AgentContext& ctx,
                                  JournalTailConfig config) {
    rmm_agent_api::Module module;
    module.name = "journal-tail";
    config.time = ctx.time;
    if (!config.link) config.link = ctx.link;
    (void)register_handlers(module.handlers, std::move(config));
    return module;
}

}  // namespace rmm_journal_tail
