// The script executor in the daemon: its start-up checks, the poll loop as a service, the
// `cmd_poll_scripts` handler that nudges it, and the token source of its API client.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <rmm_agent_api/registry.hpp>
#include <rmm_agent_api/service.hpp>
#include <rmm_base/rt.hpp>
#include <tl/expected.hpp>

#include "rmm_scripts/api.hpp"
#include "rmm_scripts/executor.hpp"
#include "rmm_scripts/types.hpp"

namespace rmm_commandws::client {
class InnerInbox;
}
namespace rmm_commandws::jwt {
class JwtProvider;
}

namespace rmm_scripts::service {

// The script-poll nudge: signalled by `cmd_poll_scripts`, armed once the poll loop runs.
struct PollNudge {
    rmm_base::rt::Notify notify;
    std::atomic<bool> armed{false};
};

// Registers the `cmd_poll_scripts` handler: with a running poll loop it stores one wake-up
// (nats.cmd.poll_scripts.nudge), else it logs nats.cmd.poll_scripts.no_executor; both
// answer completed.
void register_handlers(rmm_agent_api::HandlerRegistry& registry, std::shared_ptr<PollNudge> nudge);

// The API client's token source over the links' bearer-token provider: an error `e`
// becomes the script error "jwt: {e}"; never forces a refresh.
std::shared_ptr<api::TokenProvider> token_provider_over(
    std::shared_ptr<rmm_commandws::jwt::JwtProvider> provider);

struct ScriptServiceConfig {
    // The loaded policy, or the loader's error text (the executor then stays off).
    tl::expected<std::shared_ptr<const types::Policy>, std::string> policy;
    std::string api_url;
    std::shared_ptr<api::TokenProvider> token_provider;
    // The command websocket's shared state (none: progress goes nowhere).
    std::shared_ptr<rmm_commandws::client::InnerInbox> command_ws;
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
