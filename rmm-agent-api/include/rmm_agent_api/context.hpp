// What the agent hands every feature: the runtime, the link's publisher, the clock and the
// best-effort command-websocket request. A feature's own settings and paths travel in its
// module's configuration beside the context, never in it.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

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
};

}  // namespace rmm_agent_api
