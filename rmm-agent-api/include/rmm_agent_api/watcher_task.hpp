// The task of a watcher that runs on the link (file integrity, the ransomware guard), and
// the publishing of what it finds. The task reads the watcher's settings, and ends at once
// when the watcher is off or has no root to watch; otherwise it starts the watcher and runs
// it until the token fires or the watcher ends. Its records, each with the event
// "{prefix}.{what}": disabled_by_config, no_valid_paths (info; the task ends), cancelled,
// exited_clean (info) or exited (warning, with the error).
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "rmm_agent_api/link.hpp"
#include "rmm_base/rt/runtime.hpp"
#include "rmm_base/rt/sync.hpp"
#include "rmm_base/rt/task.hpp"

namespace rmm_agent_api {

// What the settings say: whether the watcher is on, and the roots it watches.
struct WatcherPlan {
    bool enabled = false;
    std::vector<std::filesystem::path> roots;
};

// Runs the watcher until it ends.
using WatcherRun = std::function<boost::asio::awaitable<tl::expected<void, std::error_code>>()>;

struct WatcherTask {
    std::string_view target;  // the records' target
    std::string_view prefix;  // the records' event prefix
    // Reads the settings (in the task).
    std::function<WatcherPlan()> load;
    // Logs the start and makes the watcher over the roots (none empty); returns its run.
    std::function<WatcherRun(std::vector<std::filesystem::path> roots)> start;
};

// Spawns the task; it ends through `cancel`.
rmm_base::rt::TaskHandle<void> spawn_watcher_task(const rmm_base::rt::Executor& ex,
                                                  WatcherTask task,
                                                  rmm_base::rt::CancellationToken cancel);

// Publishes `event` on "…event.{suffix}" in a task of its own, not waited for; a failed
// publish is logged as a warning with the event `error_event` and the error, and the event
// dropped.
void publish_detached(const rmm_base::rt::Executor& ex, std::shared_ptr<const LinkPublisher> link,
                      std::string suffix, rmm_protocol::AgentEvent event, std::string_view target,
                      std::string_view error_event);

}  // namespace rmm_agent_api
