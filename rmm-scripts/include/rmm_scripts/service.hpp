// The script executor in the daemon: its start-up checks, the poll loop as a service, the
// `cmd_poll_scripts` handler that nudges it, and the token source of its API client.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <rmm_agent_api/registry.hpp>
#include <rmm_agent_api/service.hpp>
#include <rmm_agent_api/time_source.hpp>
#include <rmm_base/rt.hpp>
#include <rmm_base/sandbox/types.hpp>
#include <tl/expected.hpp>

#include "rmm_scripts/api.hpp"
#include "rmm_scripts/executor.hpp"
#include "rmm_scripts/progress.hpp"
#include "rmm_scripts/types.hpp"

namespace rmm_scripts::service {

// The script-poll nudge: signalled by `cmd_poll_scripts`, armed once the poll loop runs.
struct PollNudge {
    rmm_base::rt::Notify notify;
    std::atomic<bool> armed{false};
};

// Registers the `cmd_poll_scripts` handler: with a running poll loop it stores one wake-up
// (nats.cmd.poll_scripts.nudge), else it logs nats.cmd.poll_scripts.no_executor; both
// answer completed.
void register_handlers(rmm_agent_api::HandlerRegistry& registry,
                       const std::shared_ptr<PollNudge>& nudge);

// Where the API client's bearer token comes from: the token, or the script error to report
// (the wiring maps the links' bearer-token errors `e` to "jwt: {e}").
using TokenSource =
    std::function<boost::asio::awaitable<tl::expected<std::string, api::RmmError>>()>;

// The API client's token provider over `source`; without a source every request fails with
// the script error "jwt: no token provider".
std::shared_ptr<api::TokenProvider> token_provider_over(TokenSource source);

struct ScriptServiceConfig {
    // The loaded policy, or the loader's error text (the executor then stays off).
    tl::expected<std::shared_ptr<const rmm_base::sandbox::types::Policy>, std::string> policy;
    std::string api_url;
    std::shared_ptr<api::TokenProvider> token_provider;
    // Best-effort requests on the command websocket (none: progress goes nowhere).
    progress::BestEffortRequest command_ws_request;
    std::optional<std::string> agent_id;
    std::shared_ptr<PollNudge> nudge;
    // Ends the poll loop (shared with the other periodic work of the daemon).
    rmm_base::rt::CancellationToken stop;
    // Where runs live; the production values by default.
    std::string transcripts_dir = "/var/opt/veltrane/agent-server/transcripts/scripts";
    std::string cgroup_root = "/sys/fs/cgroup/veltrane-scripts.slice";
    // Probed once at start: without cgroup v2 controllers every run fails at its scope.
    std::string cgroup_base = "/sys/fs/cgroup";
    // Test knobs for the executor (production values by default).
    std::chrono::milliseconds poll_period{std::chrono::seconds(30)};
    // The executor's clock (durations, deadlines, transcript lines).
    const rmm_agent_api::TimeSource* time = &rmm_agent_api::system_time();
};

// Runs the checks of the script executor's start (each failure logs its event and leaves
// the executor off) and spawns the poll loop.
class ScriptExecutorService final : public rmm_agent_api::Service {
  public:
    ScriptExecutorService(rmm_base::rt::Executor ex, ScriptServiceConfig config);
    std::string_view name() const override { return "script-executor"; }
    boost::asio::awaitable<tl::expected<void, std::string>> start() override;
    boost::asio::awaitable<void> stop(std::chrono::milliseconds grace) override;
    bool running() const noexcept { return task_.valid(); }

  private:
    rmm_base::rt::Executor ex_;
    ScriptServiceConfig config_;
    rmm_base::rt::TaskHandle<void> task_;
};

}  // namespace rmm_scripts::service
