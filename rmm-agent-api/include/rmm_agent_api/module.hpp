// A feature as the agent sees it: its command handlers, its long-running services, its
// heartbeat and report rows, its disk-retention rules and what it does once the link is up.
// Each feature builds its module from the context and its own configuration:
//
//   rmm_agent_api::Module make_module(const rmm_agent_api::AgentContext& ctx, FeatureConfig
//   config);
//
// and the executable lists the modules in order. The order of the list is the order of
// handler registration, of the rows and of the link-up hooks; the services start in the
// order of the daemon's start sequence, which names them.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "rmm_agent_api/collectors.hpp"
#include "rmm_agent_api/link.hpp"
#include "rmm_agent_api/registry.hpp"
#include "rmm_agent_api/service.hpp"
#include "rmm_base/disk_retention.hpp"
#include "rmm_base/rt/sync.hpp"
#include "rmm_base/rt/task.hpp"

namespace rmm_agent_api {

// When the daemon's stop reaches a service.
struct StopPlan {
    enum class When {
        InTurn,     // in the sequence, by ascending turn (equal turns: reverse list order)
        Alongside,  // at once when the stop begins, beside the sequence; awaited at its end
        Never,      // not stopped: the service ends with the process
    };
    When when = When::InTurn;
    int turn = 0;

    static StopPlan in_turn(int turn = 0) { return {When::InTurn, turn}; }
    static StopPlan alongside() { return {When::Alongside, 0}; }
    static StopPlan never() { return {When::Never, 0}; }
};

// One service of a module.
struct ModuleService {
    // Its name in the daemon's start sequence.
    std::string_view name;
    // What its stop is given.
    std::chrono::milliseconds grace{0};
    // When the stop reaches it (the turn of an in-turn stop is the stop sequence's).
    StopPlan stop = StopPlan::never();
    // Made when its turn in the start sequence comes, so that it can use what the services
    // before it made; none made: nothing to run.
    std::function<std::unique_ptr<Service>()> make;
};

// What a watcher on the link is given when the link comes up.
struct LinkUp {
    std::shared_ptr<const LinkPublisher> publisher;
    // Cancelled when the link's services stop.
    rmm_base::rt::CancellationToken stop;
};

// Runs when the link comes up; the task it leaves running (if any) ends through `stop` and
// is waited for by the link's stop.
using LinkUpHook = std::function<std::optional<rmm_base::rt::TaskHandle<void>>(const LinkUp&)>;

struct Module {
    std::string_view name;
    // The feature's command handlers.
    HandlerRegistry handlers;
    std::vector<ModuleService> services;
    // Rows of the extended heartbeat and of the report beyond the agent's own.
    HeartbeatCollectors heartbeat_rows;
    ReportCollectors report_rows;
    // Rules of the disk-retention sweep, in pass order.
    rmm_base::disk_retention::Rules retention;
    // Empty: nothing to do when the link comes up.
    LinkUpHook on_link_up;
};

}  // namespace rmm_agent_api
