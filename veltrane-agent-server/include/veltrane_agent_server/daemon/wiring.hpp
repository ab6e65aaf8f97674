// The daemon's wiring: one module per feature, in one ordered list, and the daemon's own
// services; the services of all of them start in the daemon's start sequence.
//
// The runner starts the services in this order, the daemon's start-up sequence:
//
//   package-cleanup, configuration, post-update-watchdog, credential-store,
//   telemetry-queue, alerts, link-token, command-websocket, firewall-sessions, nats-link,
//   firewall-revert-forwarder, telemetry-loop, patch-scan, queue-flusher, disk-retention,
//   script-executor, synthetic-checks, backup
//
// The shutdown sequence, after the daemon has cancelled the script, telemetry and patch-scan
// tokens (in that order), stops in turn: telemetry-loop (2 s), patch-scan (2 s),
// queue-flusher (the flusher 5 s, then retention 3 s), command-websocket (5 s), alerts (the
// metric-sample drain aborted), post-update-watchdog (the supervisor aborted). Beside that
// sequence, from its start, backup stops (12 s: its restic runs are interrupted so that they
// release their repository locks). The rest is not stopped: disk retention, the link with its
// heartbeats, command loop and watchers, and the firewall's revert notices run until the
// process ends; the script executor and the synthetic checks end through the script token
// without being waited for.
#pragma once

#include <array>
#include <atomic>
#include <csignal>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <rmm_agent_api/collectors.hpp>
#include <rmm_agent_api/context.hpp>
#include <rmm_agent_api/module.hpp>
#include <rmm_agent_api/publisher.hpp>
#include <rmm_agent_api/registry.hpp>
#include <rmm_base/disk_retention.hpp>
#include <rmm_base/rt.hpp>
#include <rmm_base/sandbox/types.hpp>
#include <rmm_commandws/client.hpp>
#include <rmm_commandws/jwt.hpp>
#include <rmm_credentials/trait_.hpp>
#include <rmm_platform_linux/service_units.hpp>

#include "veltrane_agent_server/app_error.hpp"
#include "veltrane_agent_server/daemon/runner.hpp"
#include "veltrane_agent_server/settings.hpp"

namespace veltrane_agent_server::cli::daemon {

// The start sequence: every service of the modules by name, in start order.
inline constexpr std::array<std::string_view, 18> kStartSequence{"package-cleanup",
                                                                 "configuration",
                                                                 "post-update-watchdog",
                                                                 "credential-store",
                                                                 "telemetry-queue",
                                                                 "alerts",
                                                                 "link-token",
                                                                 "command-websocket",
                                                                 "firewall-sessions",
                                                                 "nats-link",
                                                                 "firewall-revert-forwarder",
                                                                 "telemetry-loop",
                                                                 "patch-scan",
                                                                 "queue-flusher",
                                                                 "disk-retention",
                                                                 "script-executor",
                                                                 "synthetic-checks",
                                                                 "backup"};

// The stop sequence: the services stopped in turn, in their order.
inline constexpr std::array<std::string_view, 6> kStopTurns{
    "telemetry-loop",    "patch-scan", "queue-flusher",
    "command-websocket", "alerts",     "post-update-watchdog"};

// What the daemon's own services hand on to later ones (the link's publisher goes to the
// context). Each member is filled by the service named beside it when it starts, and read
// only by services later in the sequence (or by the daemon after start-up).
struct LinkState {
    // post-update-watchdog: the supervisor's signals; empty when no update is on probation.
    std::function<void()> signal_healthy;
    std::function<void()> signal_error;
    // credential-store: none when the backend failed (degraded mode). Released by the
    // daemon after STOPPING=1.
    std::unique_ptr<rmm_credentials::trait_::CredentialStore> store;
    // link-token: the links' bearer token (empty: none) and the command websocket's provider.
    std::string bearer_token;
    std::shared_ptr<rmm_commandws::JwtProvider> token_provider;
    // command-websocket: the client's shared state, for request senders.
    std::shared_ptr<rmm_commandws::InnerInbox> command_ws;
    // command-websocket: the terminals' execution policy, filled from policy.yaml (or the
    // built-in one) when the websocket starts; the terminal commands hold it from the wiring
    // on and first use it once the link is up.
    std::shared_ptr<rmm_base::sandbox::types::ExecutionPolicy> terminal_policy =
        std::make_shared<rmm_base::sandbox::types::ExecutionPolicy>();
    // What the modules give the link's command plane and heartbeat (filled by the wiring):
    // their handlers, their heartbeat rows and their link-up hooks, in module order, and the
    // service-manager client's opener.
    rmm_agent_api::HandlerRegistry handlers;
    rmm_agent_api::HeartbeatCollectors heartbeat_collectors;
    std::vector<rmm_agent_api::LinkUpHook> link_up_hooks;
    std::function<tl::expected<std::shared_ptr<rmm_platform_linux::service_units::SystemdUnits>,
                               std::string>()>
        systemd_connect;
    // Advanced by the link's loops; the watchdog pet watches it.
    std::shared_ptr<std::atomic<std::uint64_t>> progress =
        std::make_shared<std::atomic<std::uint64_t>>(0);
    // The full error of a failed start in this wiring (a service returns its text only).
    std::optional<AppError> start_error;
};

// The daemon's own tokens, cancelled in this order when the shutdown begins: the script
// token (the script poll loop and both synthetic-check loops), the telemetry token and the
// patch-scan token.
struct DaemonStops {
    rmm_base::rt::CancellationToken script_stop;
    rmm_base::rt::CancellationToken telemetry_stop;
    rmm_base::rt::CancellationToken patch_scan_stop;
};

// The signals the daemon waits for once it is ready, installed in this order: systemd's
// stop, then an operator's interrupt.
struct StopSignals {
    int terminate = SIGTERM;
    int interrupt = SIGINT;
};

struct DaemonWiring {
    std::vector<ServiceEntry> services;  // in start order
    StopSignals stop_signals;
    std::shared_ptr<rmm_agent_api::AgentContext> context;
    std::shared_ptr<LinkState> link;
    DaemonStops stops;
    // The modules' disk-retention rules in pass order (module order), as disk-retention
    // sweeps them.
    rmm_base::disk_retention::Rules retention;
};

// Orders the modules' services by the start sequence and gives each in-turn stop its turn.
// A service the sequence does not name, a name of the sequence no module serves, and an
// in-turn stop the stop sequence does not name are wiring faults: the error names them.
[[nodiscard]] tl::expected<std::vector<ServiceEntry>, std::string> service_list(
    std::vector<rmm_agent_api::Module>& modules);

// Builds the service list; nothing runs until the runner starts it.
[[nodiscard]] DaemonWiring wire_daemon(std::shared_ptr<const AgentSettings> settings,
                                       const rmm_base::rt::Executor& ex);

}  // namespace veltrane_agent_server::cli::daemon
