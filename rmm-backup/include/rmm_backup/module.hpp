// Backups as a module of the agent: the backup commands and the service that sweeps the
// state directory at start and stops every run at shutdown.
#pragma once

#include <rmm_agent_api/context.hpp>
#include <rmm_agent_api/module.hpp>

#include "rmm_backup/dispatch.hpp"

namespace rmm_backup {

// Services: "backup" (stopped alongside the stop sequence within 12 s: every run's restic
// told to end). Without a link slot in `config`, the runs publish on the context's link.
[[nodiscard]] rmm_agent_api::Module make_module(const rmm_agent_api::AgentContext& ctx,
                                                BackupConfig config);

}  // namespace rmm_backup
