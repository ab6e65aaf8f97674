// The update command of the NATS link (cmd_update): checks the target version and, when
// the self-update road allows it, starts the self-update task. The command is answered at
// once; the update itself runs on.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <rmm_agent_api/registry.hpp>

namespace rmm_self_update {

// The self-update road, provided by the self-update task's owner.
struct UpdateGate {
    // Set while a self-update task runs; the handler sets it by compare-and-swap, the task
    // clears it when it ends.
    std::shared_ptr<std::atomic<bool>> in_progress;
    // Whether an update to `target` may start now (newer than `running` and not held back
    // by a recent failure); the implementation takes the update state's lock.
    std::function<bool(std::string_view target, std::string_view running)> should_dispatch;
    // Starts the self-update task (not awaited).
    std::function<void(std::string target, std::string update_id, std::string running)> start;
};

struct UpdateOptions {
    // The version of the running agent (the executable passes its build version).
    std::string running_version;
    // None (or a member left empty): the command is answered "not wired".
    std::optional<UpdateGate> gate;
};

// Registers the cmd_update handler. Its answers, in order:
//   trimmed version empty            -> REJECTED "UPDATE_NO_VERSION"
//   version equals the running one   -> COMPLETED
//   no complete gate                 -> REJECTED "COMMAND_NOT_IMPLEMENTED"
//   the gate declines, or an update
//   already runs (in_progress set)   -> COMPLETED
//   otherwise                        -> logs "auto_update.nats.start", starts, COMPLETED
// The update id is the command's, or "apt:" + version when it has none.
void register_update_handler(rmm_agent_api::HandlerRegistry& registry, UpdateOptions options);

}  // namespace rmm_self_update
