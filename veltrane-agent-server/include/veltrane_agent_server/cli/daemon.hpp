// `veltrane-agent-server daemon`: the long-running service started by systemd.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "veltrane_agent_server/app_error.hpp"

namespace veltrane_agent_server::cli::daemon {

struct DaemonWiring;

// Changes the wiring before anything starts (tests put stand-ins into the service list).
using Rewire = std::function<void(DaemonWiring&)>;

// Runs the daemon until it is told to stop. `config` is the `--config` value, unchanged.
boost::asio::awaitable<AppResult> run(std::optional<std::string> config, Rewire rewire = {});

}  // namespace veltrane_agent_server::cli::daemon
