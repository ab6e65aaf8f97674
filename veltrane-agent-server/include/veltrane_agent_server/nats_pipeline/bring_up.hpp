// The one-shot bring-up of everything that lives on the NATS link: the credential
// refresher and its first fetch, the connection, the service-manager client, the heartbeat
// task and the command intake loop. What features run on the link once it is up, the daemon
// starts from their modules' link-up hooks.
#pragma once

#include <rmm_agent_api/collectors.hpp>
#include <rmm_agent_api/link.hpp>
#include <rmm_agent_api/time_source.hpp>
#include <rmm_telemetry/heartbeat.hpp>

#include <rmm_agent_api/registry.hpp>
#include <rmm_base/rt/sync.hpp>
#include <rmm_base/rt/task.hpp>
#include <rmm_credentials/refresher.hpp>
#include <rmm_nats_transport/client.hpp>
#include <rmm_platform_linux/host.hpp>
#include <rmm_platform_linux/service_units.hpp>

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace veltrane_agent_server::nats_pipeline {

using rmm_platform_linux::service_units::SystemdUnits;
using rmm_telemetry::HealthSignals;
using rmm_telemetry::HeartbeatPeriods;

// Connects the service-manager client; the error text when it is unreachable.
using SystemdConnect = std::function<tl::expected<std::shared_ptr<SystemdUnits>, std::string>()>;

struct NatsPipelineInputs {
    std::string http_base;  // base of the credentials endpoint
    std::string relay_url;  // the NATS server URL
    std::string tenant_id;
    std::string agent_id;
    std::string bearer_token;  // wiped when the refresher's settings are dropped
    std::filesystem::path creds_path = "/var/opt/veltrane/agent-server/nats.creds";
    std::string agent_version;
    std::vector<std::string> capabilities;
    std::optional<std::vector<std::uint8_t>> pinned_key;
    std::optional<HealthSignals> notifier;
    std::shared_ptr<std::atomic<std::uint64_t>> progress;
    bool enforce = false;
    // The command handlers for the command loop.
    rmm_agent_api::HandlerRegistry handlers;

    // Replaceable parts (production defaults when empty).
    // The service-manager client (none when empty).
    SystemdConnect systemd_connect;
    rmm_platform_linux::HostContext host;
    // The agent's clock (the heartbeat's stamps, schedule and uptime).
    const rmm_agent_api::TimeSource* time = &rmm_agent_api::system_time();
    // Sections the heartbeat carries beyond its own (a feature's rows; e.g. the firewall
    // snapshot of the extended heartbeat).
    rmm_agent_api::HeartbeatCollectors heartbeat_collectors;
    HeartbeatPeriods heartbeat_periods;
    rmm_credentials::nats_jwt::RefreshTiming refresh_timing;
    rmm_nats_transport::ClientSettings client_settings;
};

struct NatsPipelineHandles {
    rmm_nats_transport::NatsClient client;
    // The connection as the agent's publisher, with its subjects.
    std::shared_ptr<const rmm_agent_api::LinkPublisher> publisher;
    std::shared_ptr<rmm_credentials::nats_jwt::NatsJwtProvider> nats_jwt;
    rmm_base::rt::CancellationToken cancel;
    rmm_base::rt::TaskHandle<void> refresh_handle;
    rmm_base::rt::TaskHandle<void> heartbeat_handle;
    rmm_base::rt::TaskHandle<tl::expected<void, rmm_nats_transport::NatsTransportError>>
        command_loop_handle;
};

// Runs the bring-up in order; the first failure ends it with its error text:
// the refresher's construction text, "initial NATS JWT fetch failed: {}" or
// "NATS connect: {}" (the refresher's worker keeps running in that last case).
boost::asio::awaitable<tl::expected<NatsPipelineHandles, std::string>> bring_up_nats_pipeline(
    NatsPipelineInputs inputs);

}  // namespace veltrane_agent_server::nats_pipeline
