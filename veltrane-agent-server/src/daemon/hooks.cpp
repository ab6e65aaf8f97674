#include "veltrane_agent_server/daemon/hooks.hpp"

#include <cstdlib>

#include <rmm_base/log.hpp>
#include <rmm_netdiscover/discover.hpp>
#include <rmm_telemetry/loop.hpp>
#include <rmm_commandws/heartbeat.hpp>
#include <rmm_commandws/jwt.hpp>
#include <rmm_telemetry_cache/flusher.hpp>
#include <rmm_nats_transport/relay_url.hpp>
#include "veltrane_agent_server/auto_update/rpm.hpp"
#include "veltrane_agent_server/build_info.hpp"
#include "veltrane_agent_server/nats_pipeline/bring_up.hpp"
#include "veltrane_agent_server/nats_pipeline/event_publisher.hpp"
#include "veltrane_agent_server/telemetry/patch_scan.hpp"
#include "veltrane_agent_server/watchdog/supervisor.hpp"
#include <rmm_base/text.hpp>

namespace veltrane_agent_server::cli::daemon::hooks {
namespace {

constexpr std::string_view kTarget = "veltrane_agent_server::cli::daemon";

void pending(std::string_view subsystem) {
    rmm_base::log::debug(kTarget, "", {{"event", "daemon.hook.pending"}, {"subsystem", subsystem}});
}

// A variable of the agent's environment when set and valid UTF-8.
std::optional<std::string> env_text(const char* name) {
    const char* v = std::getenv(name);
    if (v == nullptr || !rmm_base::text::is_utf8(v)) return std::nullopt;
    return std::string(v);
}

// The telemetry loop's public-address discovery: the reflectors and STUN of rmm_netdiscover.
boost::asio::awaitable<rmm_telemetry::PublicIp> discover_public_ip(rmm_telemetry::PublicIpQuery query) {
    rmm_netdiscover::DiscoverConfig config;
    config.api_base = std::move(query.api_base);
    config.agent_id = std::move(query.agent_id);
    config.stun_server = std::move(query.stun_server);
    config.bearer_token = std::move(query.bearer_token);
    config.offnet_url = std::move(query.offnet_url);
    auto op = rmm_netdiscover::discover_public_ip(std::move(config));
    rmm_netdiscover::PublicIpInfo info = co_await std::move(op);
    rmm_telemetry::PublicIp out;
    out.checked_at = std::move(info.checked_at);
    out.ipv4 = std::move(info.ipv4);
    out.ipv6 = std::move(info.ipv6);
    out.source = std::move(info.source);
    out.is_private = info.is_private;
    co_return out;
}

}  // namespace

boost::asio::awaitable<void> duplicate_package_cleanup_once() {
    auto op = auto_update::rpm::collapse_duplicate_rpms(build_info::kVersion);
    co_await std::move(op);
}

void spawn_delayed_duplicate_cleanup(const rmm_base::rt::Executor& ex) {
    rmm_base::rt::spawn(ex, auto_update::rpm::duplicate_cleanup_task(build_info::kVersion));
}

boost::asio::awaitable<std::optional<ArmedWatchdog>> init_watchdog(const rmm_base::rt::Executor& ex) {
    watchdog::WatchdogOptions options;
    options.running_version = build_info::kVersion;
    watchdog::WatchdogStart start = watchdog::init_watchdog(ex, options);
    std::optional<ArmedWatchdog> armed;
    if (start.handle) {
        auto handle = std::make_shared<std::optional<watchdog::supervisor::SupervisorHandle>>(std::move(start.handle));
        const auto notifier = (*handle)->notifier();
        armed = ArmedWatchdog{[notifier] { notifier.signal_healthy(); }, [notifier] { notifier.signal_error(); },
                              [handle] {
                                  if (*handle) {
                                      std::move(**handle).abort();
                                      handle->reset();
                                  }
                              }};
    }
    co_return armed;
}

std::optional<CommandWsHandle> start_command_websocket(const rmm_base::rt::Executor& ex,
                                                       const CommandWsSettings& settings,
                                                       std::shared_ptr<JwtProvider> provider,
                                                       std::shared_ptr<WatchdogBridgeDispatcher> bridge) {
    rmm_commandws::ClientConfig config = rmm_commandws::ClientConfig::defaults();
    config.url = settings.url;
    config.backoff_initial_ms = settings.initial_backoff_ms;
    config.backoff_max_ms = settings.max_backoff_ms;
    config.outbound_capacity = settings.outbound_capacity;
    config.compression = settings.compression;
    auto builder = std::make_shared<rmm_commandws::heartbeat::StaticPayloadBuilder>(settings.agent_version,
                                                                                   settings.capabilities);
    // The self-update dispatcher joins after the bridge once self-update is part of the build.
    auto mux = std::make_shared<rmm_commandws::MultiplexDispatcher>(rmm_commandws::MultiplexDispatcher().with(bridge));
    rmm_commandws::WsClient client(std::move(config), std::move(provider), std::move(builder), std::move(mux));
    auto handle = std::make_shared<rmm_commandws::ClientHandle>(rmm_commandws::WsClient::spawn(std::move(client), ex));
    CommandWsHandle out;
    out.inbox = handle->inbox();
    out.shutdown = [handle](std::chrono::milliseconds) -> boost::asio::awaitable<void> {
        auto op = handle->shutdown();
        co_await std::move(op);
    };
    return out;
}

tl::expected<std::shared_ptr<JwtProvider>, std::string> build_http_jwt_provider(const std::string& refresh_url,
                                                                                const std::string& token) {
    auto built = rmm_commandws::HttpJwtProvider::create(refresh_url, token);
    if (!built) return tl::unexpected(built.error().to_string());
    return std::shared_ptr<JwtProvider>(std::move(*built));
}

std::optional<std::string> read_relay_url_file() { return rmm_nats_transport::relay_url::read_relay_url_file(); }

std::string resolve_nats_relay_url(const std::optional<std::string>& env_url,
                                   const std::optional<std::string>& file_url) {
    return rmm_nats_transport::relay_url::resolve_nats_relay_url(env_url, file_url);
}

boost::asio::awaitable<tl::expected<NatsPipeline, std::string>> bring_up_nats_pipeline(NatsSettings s) {
    namespace np = veltrane_agent_server::nats_pipeline;
    np::NatsPipelineInputs in;
    in.http_base = s.http_base;
    in.relay_url = s.relay_url;
    in.tenant_id = s.identity.tenant_id.value_or("");
    in.agent_id = s.identity.agent_id;
    in.bearer_token = std::move(s.bearer_token);
    in.creds_path = s.creds_path;
    in.agent_version = s.agent_version;
    in.capabilities = s.capabilities;
    in.enforce = s.enforce;
    if (s.identity.signing_public_key) {
        in.pinned_key = std::vector<std::uint8_t>(s.identity.signing_public_key->begin(),
                                                  s.identity.signing_public_key->end());
    }
    in.progress = s.progress;
    in.hub_deps.script_poll_nudge = s.script_poll_nudge;
    if (s.signal_healthy) in.notifier = np::HealthSignals{s.signal_healthy, s.signal_error};
    auto op = np::bring_up_nats_pipeline(std::move(in));
    auto up = co_await std::move(op);
    if (!up) co_return tl::unexpected(up.error());
    auto handles = std::make_shared<np::NatsPipelineHandles>(std::move(*up));
    NatsPipeline out;
    out.keepalive = handles;
    const rmm_nats_transport::NatsClient client = handles->client;
    out.publish = [client](std::string subject,
                           std::vector<std::uint8_t> payload) -> boost::asio::awaitable<tl::expected<void, std::string>> {
        auto pub = client.publish_raw(std::move(subject), std::move(payload));
        auto r = co_await std::move(pub);
        if (!r) co_return tl::unexpected(r.error().to_string());
        co_return tl::expected<void, std::string>{};
    };
    out.max_payload = [client] { return client.max_payload(); };
    out.publisher = np::nats_event_publisher(client);
    co_return out;
}

rmm_base::rt::TaskHandle<void> spawn_telemetry_loop(const rmm_base::rt::Executor& ex,
                                                    const std::optional<NatsPipeline>& nats,
                                                    std::optional<std::string> agent_id,
                                                    std::optional<std::string> tenant_id, std::string http_base,
                                                    std::optional<std::string> bearer_token,
                                                    rmm_base::rt::CancellationToken token) {
    rmm_telemetry::TelemetryLoopConfig cfg;
    if (nats) cfg.publisher = nats->publisher;
    cfg.api_base = std::move(http_base);
    cfg.subjects = rmm_agent_api::Subjects{tenant_id.value_or(""), agent_id.value_or("")};
    if (bearer_token && !bearer_token->empty()) cfg.bearer_token = std::move(bearer_token);
    cfg.default_stun_server =
        std::string_view(build_info::kStunHost).empty() ? std::string() : std::string(build_info::kStunHost) + ":3478";
    cfg.stun_server = env_text("VELTRANE_STUN_SERVER");
    cfg.public_ip_offnet_url = env_text("VELTRANE_PUBLIC_IP_OFFNET_URL");
    if (const char* hostname = std::getenv("HOSTNAME"); hostname != nullptr) cfg.env_hostname = std::string(hostname);
    cfg.agent_version = std::string(build_info::kVersion);
    cfg.discover = discover_public_ip;
    return rmm_telemetry::spawn_with_interval(ex, std::move(cfg), std::move(token));
}

rmm_base::rt::TaskHandle<void> spawn_patch_scan_loop(const rmm_base::rt::Executor& ex,
                                                     const std::optional<NatsPipeline>& nats, std::string agent_id,
                                                     std::string tenant_id, rmm_base::rt::CancellationToken token) {
    telemetry::patch_scan::PatchScanConfig cfg;
    cfg.agent_id = std::move(agent_id);
    cfg.tenant_id = std::move(tenant_id);
    if (nats) {
        // Patch scanning needs a package-manager engine; none is part of this build yet.
        cfg.scan_once = [](const std::string&, const std::string&) -> boost::asio::awaitable<tl::expected<void, std::string>> {
            co_return tl::unexpected(std::string("patch scanning is not available in this build"));
        };
    }
    return telemetry::patch_scan::spawn(ex, std::move(cfg), std::move(token));
}

std::optional<FlusherHooks> spawn_flusher(const rmm_base::rt::Executor& ex, rmm_telemetry_cache::Queue queue,
                                          std::shared_ptr<rmm_commandws::InnerInbox> inbox, std::uint64_t batch_size,
                                          std::uint64_t flush_interval_s, std::uint64_t request_timeout_s) {
    if (!inbox) return std::nullopt;
    const auto timeout = std::chrono::milliseconds(std::chrono::seconds(request_timeout_s));
    rmm_telemetry_cache::CommandWsFlushClient::RequestFn request =
        [inbox](std::string action, nlohmann::json data,
                std::chrono::milliseconds limit) -> boost::asio::awaitable<tl::expected<nlohmann::json, std::string>> {
        rmm_commandws::ClientApi api(inbox, limit);
        auto op = api.request(std::move(action), std::move(data));
        auto r = co_await std::move(op);
        if (!r) co_return tl::unexpected(r.error().to_string());
        co_return std::move(*r);
    };
    rmm_telemetry_cache::FlusherConfig config;
    config.batch_size = static_cast<std::size_t>(batch_size);
    config.flush_interval = std::chrono::seconds(flush_interval_s);
    config.request_timeout = timeout;
    auto client = std::make_shared<rmm_telemetry_cache::CommandWsFlushClient>(std::move(request), timeout);
    auto handle = std::make_shared<rmm_telemetry_cache::FlusherHandle>(
        rmm_telemetry_cache::Flusher(std::move(queue), std::move(client), config).spawn(ex));
    FlusherHooks hooks;
    hooks.shutdown = [handle](std::chrono::milliseconds grace) -> boost::asio::awaitable<void> {
        auto op = handle->shutdown(grace);
        co_await std::move(op);
    };
    return hooks;
}

tl::expected<void, std::string> build_script_api_client(const std::string&, std::shared_ptr<JwtProvider>) {
    pending("script_api_client");
    return {};
}

bool spawn_script_poll_loop(const rmm_base::rt::Executor&, const PolicyDocument&, std::string,
                            std::shared_ptr<rmm_base::rt::Notify>, rmm_base::rt::CancellationToken) {
    pending("script_poll_loop");
    return false;
}

tl::expected<void, std::string> build_synthetic_config_client(const std::string&, std::shared_ptr<JwtProvider>) {
    pending("synthetic_config_client");
    return {};
}

bool spawn_synthetic_loops(const rmm_base::rt::Executor&, std::string, rmm_base::rt::CancellationToken) {
    pending("synthetic_loops");
    return false;
}

}  // namespace veltrane_agent_server::cli::daemon::hooks
