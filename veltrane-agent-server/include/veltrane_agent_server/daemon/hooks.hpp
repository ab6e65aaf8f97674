// Start-up steps whose subsystem is not part of this build yet. Each hook is a named no-op
// (logged at debug level as "daemon.hook.pending" with the subsystem's name) that reports
// "nothing started"; the work that lands later replaces the hook's body and keeps its call
// site in the start-up sequence. None of them pretends that its subsystem runs.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include <rmm_agent_api/publisher.hpp>
#include <rmm_base/rt.hpp>
#include <rmm_commandws/client.hpp>
#include <rmm_telemetry_cache/queue.hpp>

#include "veltrane_agent_server/daemon/inputs.hpp"
#include "veltrane_agent_server/token_providers.hpp"
#include "veltrane_agent_server/watchdog_bridge.hpp"

namespace veltrane_agent_server::cli::daemon::hooks {

// --- duplicate agent-package clean-up (left by an interrupted self-update) ---------------
// Runs the clean-up once, in place; its outcome is only logged by it.
boost::asio::awaitable<void> duplicate_package_cleanup_once();
// Starts the delayed second run (90 s) as a detached task.
void spawn_delayed_duplicate_cleanup(const rmm_base::rt::Executor& ex);

// --- post-update watchdog (wired: history merge, version assertion, supervisor) -----------
// What the daemon keeps of an armed post-update supervisor.
struct ArmedWatchdog {
    std::function<void()> signal_healthy;  // HealthyNotifier::signal_healthy
    std::function<void()> signal_error;    // HealthyNotifier::signal_error
    std::function<void()> abort;           // SupervisorHandle::abort
};
// Reads the watchdog files and arms the supervisor when an update is on probation.
boost::asio::awaitable<std::optional<ArmedWatchdog>> init_watchdog(const rmm_base::rt::Executor& ex);

// --- command websocket ----------------------------------------------------------------
struct CommandWsSettings {
    std::string url;
    std::uint64_t initial_backoff_ms = 250;
    std::uint64_t max_backoff_ms = 300000;
    std::size_t outbound_capacity = 1024;
    bool compression = false;
    std::string agent_version;
    std::vector<std::string> capabilities;
};
struct CommandWsHandle {
    // Cancels the client's token and waits for its task at most `grace`.
    std::function<boost::asio::awaitable<void>(std::chrono::milliseconds grace)> shutdown;
    // The client's shared state (correlation map, current sender), for request senders.
    std::shared_ptr<rmm_commandws::InnerInbox> inbox;
};
// Builds the client (token provider, heartbeat builder, dispatchers: watchdog bridge then
// self-update) and starts its reconnect task.
std::optional<CommandWsHandle> start_command_websocket(const rmm_base::rt::Executor& ex,
                                                       const CommandWsSettings& settings,
                                                       std::shared_ptr<JwtProvider> provider,
                                                       std::shared_ptr<WatchdogBridgeDispatcher> bridge);

// --- refreshing token provider ---------------------------------------------------------
tl::expected<std::shared_ptr<JwtProvider>, std::string> build_http_jwt_provider(const std::string& refresh_url,
                                                                                const std::string& token);

// --- NATS link -------------------------------------------------------------------------
// The relay-URL file and the choice of URL (wired to the NATS transport's relay_url).
std::optional<std::string> read_relay_url_file();
std::string resolve_nats_relay_url(const std::optional<std::string>& env_url,
                                   const std::optional<std::string>& file_url);
struct NatsSettings {
    std::string relay_url;
    std::string creds_path;
    std::string http_base;
    DaemonIdentity identity;
    bool enforce = false;
    std::string bearer_token;
    std::string agent_version;
    std::vector<std::string> capabilities;
    std::function<void()> signal_healthy;
    std::function<void()> signal_error;
    std::shared_ptr<rmm_base::rt::Notify> script_poll_nudge;
    std::shared_ptr<std::atomic<std::uint64_t>> progress;
};
struct NatsPipeline {
    std::shared_ptr<void> keepalive;  // the pipeline's handles, held for the process's life
    // Publishes on the link; the error text on failure.
    std::function<boost::asio::awaitable<tl::expected<void, std::string>>(std::string, std::vector<std::uint8_t>)>
        publish;
    std::function<std::int64_t()> max_payload;
    // The same link as the interfaces' event publisher.
    std::shared_ptr<rmm_agent_api::EventPublisher> publisher;
};
// Fetches the NATS credentials, connects and starts the pipeline's tasks; an error text
// when it cannot.
boost::asio::awaitable<tl::expected<NatsPipeline, std::string>> bring_up_nats_pipeline(NatsSettings settings);

// --- telemetry and patch scans ----------------------------------------------------------
rmm_base::rt::TaskHandle<void> spawn_telemetry_loop(const rmm_base::rt::Executor& ex,
                                                    const std::optional<NatsPipeline>& nats,
                                                    std::optional<std::string> agent_id,
                                                    std::optional<std::string> tenant_id,
                                                    std::string http_base,
                                                    std::optional<std::string> bearer_token,
                                                    rmm_base::rt::CancellationToken token);
rmm_base::rt::TaskHandle<void> spawn_patch_scan_loop(const rmm_base::rt::Executor& ex,
                                                     const std::optional<NatsPipeline>& nats, std::string agent_id,
                                                     std::string tenant_id, rmm_base::rt::CancellationToken token);

// --- queue flusher (sends queued rows over the command websocket) -------------------------
struct FlusherHooks {
    std::function<boost::asio::awaitable<void>(std::chrono::milliseconds grace)> shutdown;
};
// Starts the flusher over the command websocket's request path; nothing without a client.
std::optional<FlusherHooks> spawn_flusher(const rmm_base::rt::Executor& ex, rmm_telemetry_cache::Queue queue,
                                          std::shared_ptr<rmm_commandws::InnerInbox> inbox, std::uint64_t batch_size,
                                          std::uint64_t flush_interval_s, std::uint64_t request_timeout_s);

// --- script executor and terminals ------------------------------------------------------
// Builds the script API client; an error text when it cannot.
tl::expected<void, std::string> build_script_api_client(const std::string& api_base,
                                                        std::shared_ptr<JwtProvider> provider);
// Spawns the script poll loop; false when the executor is not part of this build.
bool spawn_script_poll_loop(const rmm_base::rt::Executor& ex, const PolicyDocument& policy, std::string agent_id,
                            std::shared_ptr<rmm_base::rt::Notify> nudge, rmm_base::rt::CancellationToken token);

// --- synthetic checks ---------------------------------------------------------------------
tl::expected<void, std::string> build_synthetic_config_client(const std::string& api_base,
                                                              std::shared_ptr<JwtProvider> provider);
bool spawn_synthetic_loops(const rmm_base::rt::Executor& ex, std::string agent_id,
                           rmm_base::rt::CancellationToken token);

}  // namespace veltrane_agent_server::cli::daemon::hooks
