#include "rmm_backup/engine.hpp"

#include "rmm_base/log.hpp"
#include "rmm_base/process.hpp"

namespace rmm_backup {

namespace log = rmm_base::log;
namespace bp = rmm_base::process;

namespace rsync {

bool rsync_available() {
    bp::Command cmd;
    cmd.program = "rsync";
    cmd.args = {"--version"};
    cmd.env = bp::current_env();
    auto out = bp::run(std::move(cmd), {});
    if (!out) {
        log::debug("rmm_backup::rsync", "rsync probe failed: " + out.error().to_string(), {});
        return false;
    }
    return out->status.success();
}

}  // namespace rsync

namespace engine {

BackupEngine BackupEngine::make() {
    const bool present = rsync::rsync_available();
    if (present)
        log::debug("rmm_backup::engine", "BackupEngine ready (rsync present)", {});
    else
        log::warn("rmm_backup::engine",
                  "rsync binary not found on PATH — file/folder backups will fail", {});
    return BackupEngine(present);
}

}  // namespace engine

}  // namespace rmm_backup
