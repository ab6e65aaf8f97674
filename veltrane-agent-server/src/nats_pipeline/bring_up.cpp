#include "veltrane_agent_server/nats_pipeline/bring_up.hpp"

#include <rmm_commands/command_loop.hpp>
#include <rmm_platform_linux/host_facts.hpp>
#include <rmm_platform_linux/telemetry_rows.hpp>

#include <rmm_base/crypto.hpp>
#include <rmm_base/log.hpp>

#include <boost/asio/this_coro.hpp>

#include <system_error>

namespace veltrane_agent_server::nats_pipeline {
namespace {

constexpr std::string_view kTarget = "veltrane_agent_server::nats_pipeline::bring_up";
namespace nj = rmm_credentials::nats_jwt;
namespace rt = rmm_base::rt;

}  // namespace

boost::asio::awaitable<tl::expected<NatsPipelineHandles, std::string>> bring_up_nats_pipeline(
    NatsPipelineInputs inputs) {
    const auto ex = co_await boost::asio::this_coro::executor;

    // 1. The refresher.
    nj::NatsJwtConfig cfg(inputs.http_base, inputs.agent_id, inputs.bearer_token,
                          inputs.creds_path);
    rmm_base::crypto::secure_wipe(inputs.bearer_token);
    auto made = nj::NatsJwtProvider::create(std::move(cfg), inputs.refresh_timing);
    if (!made) co_return tl::unexpected(made.error());
    std::shared_ptr<nj::NatsJwtProvider> nats_jwt = std::move(*made);

    // 2. The first credentials.
    auto first = co_await nats_jwt->refresh_once();
    if (!first)
        co_return tl::unexpected("initial NATS JWT fetch failed: " + first.error().to_string());

    // 3. The worker (runs until the process ends, whatever follows).
    auto refresh_handle = nj::spawn_refresh_worker(ex, nats_jwt);

    // 4. The connection.
    rmm_nats_transport::NatsClientConfig ncfg{inputs.relay_url, inputs.tenant_id, inputs.agent_id,
                                              inputs.creds_path};
    auto connected =
        co_await rmm_nats_transport::NatsClient::connect(std::move(ncfg), inputs.client_settings);
    if (!connected) co_return tl::unexpected("NATS connect: " + connected.error().to_string());
    rmm_nats_transport::NatsClient client = std::move(*connected);

    // 5. The pipeline's token.
    rt::CancellationToken cancel;

    // 6. The service-manager client.
    std::shared_ptr<SystemdUnits> systemd;
    {
        tl::expected<std::shared_ptr<SystemdUnits>, std::string> sd =
            tl::unexpected(std::string("dbus transport: no service-manager client in this build"));
        if (inputs.systemd_connect) sd = inputs.systemd_connect();
        if (sd) {
            systemd = std::move(*sd);
            rmm_base::log::info(kTarget, "", {{"event", "daemon.systemd_dbus_ready"}});
        } else {
            rmm_base::log::warn(
                kTarget,
                "systemd D-Bus unreachable; heartbeat extended will ship empty services array",
                {{"event", "daemon.systemd_dbus_unavailable"}, {"error", sd.error()}});
        }
    }

    // 7-8. The heartbeat task, on the agent's publisher over the connection.
    auto publisher = std::make_shared<const rmm_agent_api::LinkPublisher>(
        rmm_commands::make_nats_link(client),
        rmm_agent_api::Subjects{inputs.tenant_id, inputs.agent_id});
    rmm_telemetry::HeartbeatInputs hb;
    hb.link = publisher;
    hb.agent_version = inputs.agent_version;
    hb.capabilities = inputs.capabilities;
    hb.time = inputs.time;
    hb.start = hb.time->monotonic();
    hb.notifier = inputs.notifier;
    hb.progress = inputs.progress;
    hb.cancel = cancel;
    hb.hostname = [host = inputs.host] {
        return rmm_platform_linux::host_facts::hostname_or_unknown(host);
    };
    hb.collectors = rmm_platform_linux::telemetry_rows::heartbeat_rows(
        inputs.host, systemd, inputs.heartbeat_periods.attempt_cap);
    hb.collectors.append(inputs.heartbeat_collectors);
    hb.periods = inputs.heartbeat_periods;
    auto heartbeat_handle = rmm_telemetry::spawn_protobuf_heartbeat(ex, std::move(hb));

    // 9. The command intake loop.
    rmm_commands::LoopConfig loop;
    loop.tenant_id = inputs.tenant_id;
    loop.agent_id = inputs.agent_id;
    loop.pinned_key = inputs.pinned_key;
    loop.enforce = inputs.enforce;
    loop.progress = inputs.progress;
    auto command_loop_handle = rmm_commands::spawn_command_loop(ex, std::move(loop), client,
                                                                std::move(inputs.handlers), cancel);

    co_return NatsPipelineHandles{std::move(client),
                                  std::move(publisher),
                                  std::move(nats_jwt),
                                  cancel,
                                  std::move(refresh_handle),
                                  std::move(heartbeat_handle),
                                  std::move(command_loop_handle)};
}

}  // namespace veltrane_agent_server::nats_pipeline
