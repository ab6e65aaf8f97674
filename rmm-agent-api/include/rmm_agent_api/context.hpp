// What the agent hands every feature: the runtime, the link's publisher, the clock, the
// best-effort command-websocket request and the host facts. A feature's own settings and
// paths travel in its module's configuration beside the context, never in it.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <rmm_common/package_manager.hpp>

#include "rmm_agent_api/link.hpp"
#include "rmm_agent_api/time_source.hpp"
#include "rmm_base/rt/runtime.hpp"
#include "rmm_base/rt/sync.hpp"

namespace rmm_agent_api {

// Sends `method` with `data` as a request over the command websocket and waits at most
// `bound` for its answer; without a connection, or with a full queue, the request is dropped
// at once. Never fails.
using BestEffortRequest = std::function<boost::asio::awaitable<void>(
    std::string method, nlohmann::json data, std::chrono::milliseconds bound)>;

// What features know of the host they run on, filled by the wiring.
struct HostFacts {
    // The host's package-manager family, detected afresh at every call (a family installed or
    // replaced while the agent runs counts from the next use). Empty: apt.
    std::function<rmm_common::PackageManager()> package_manager;
    // PATH as the agent found it in its environment, read once with the settings; none when
    // unset. Each program search judges it (an unset or unusable PATH behaves as that search
    // says); a child's own environment is not this.
    std::optional<std::string> path;
};

struct AgentContext {
    rmm_base::rt::Executor executor;
    // The agent's stop: cancelled when the daemon's shutdown begins.
    rmm_base::rt::CancellationToken stop;
    // The link's publisher; empty until the link is up, empty for good when it never comes.
    std::shared_ptr<LinkSlot> link = std::make_shared<LinkSlot>();
    // Every read of the time goes through this clock.
    const TimeSource* time = &system_time();
    // The best-effort request over the command websocket (empty: none in this run).
    BestEffortRequest command_ws_request;
    HostFacts host;
};

}  // namespace rmm_agent_api
