// The daemon's service list. Each service is a thin adapter over the subsystem it starts;
// the log events, fatal errors and stop graces are the daemon's own.
#include "veltrane_agent_server/daemon/wiring.hpp"

#include <rmm_alerts/module.hpp>
#include <rmm_backup/module.hpp>
#include <rmm_base/disk_retention.hpp>
#include <rmm_base/log.hpp>
#include <rmm_base/sandbox/policy.hpp>
#include <rmm_commands/agent_control.hpp>
#include <rmm_commands/config_push.hpp>
#include <rmm_commands/nats_link.hpp>
#include <rmm_commandws/best_effort.hpp>
#include <rmm_commandws/service.hpp>
#include <rmm_commandws/token_choice.hpp>
#include <rmm_commandws/token_providers.hpp>
#include <rmm_compliance/module.hpp>
#include <rmm_credentials/store_service.hpp>
#include <rmm_diagnostic/module.hpp>
#include <rmm_fim/module.hpp>
#include <rmm_firewall/module.hpp>
#include <rmm_journal_tail/module.hpp>
#include <rmm_nats_transport/relay_url.hpp>
#include <rmm_nats_transport/relay_url_push.hpp>
#include <rmm_netdiscover/discover.hpp>
#include <rmm_patching/module.hpp>
#include <rmm_patching/pkgmgr.hpp>
#include <rmm_patching/policy_push.hpp>
#include <rmm_platform_linux/host_lookups.hpp>
#include <rmm_platform_linux/log_sources.hpp>
#include <rmm_platform_linux/package_manager.hpp>
#include <rmm_platform_linux/provider.hpp>
#include <rmm_platform_linux/security/firewall.hpp>
#include <rmm_platform_linux/security/posture.hpp>
#include <rmm_platform_linux/telemetry_rows.hpp>
#include <rmm_pty/module.hpp>
#include <rmm_ransomware_guard/module.hpp>
#include <rmm_scripts/module.hpp>
#include <rmm_self_update/auto_update/dispatcher.hpp>
#include <rmm_self_update/module.hpp>
#include <rmm_self_update/watchdog/service.hpp>
#include <rmm_self_update/watchdog_bridge.hpp>
#include <rmm_services_linux/module.hpp>
#include <rmm_synthetic/module.hpp>
#include <rmm_telemetry/module.hpp>
#include <rmm_telemetry_cache/module.hpp>

#include <algorithm>
#include <cstdlib>

#include "veltrane_agent_server/command_signing_mode.hpp"
#include "veltrane_agent_server/daemon/alert_queue_sink.hpp"
#include "veltrane_agent_server/daemon/inputs.hpp"
#include "veltrane_agent_server/nats_pipeline/bring_up.hpp"

namespace veltrane_agent_server::cli::daemon {
namespace {

namespace asio = boost::asio;
namespace rt = rmm_base::rt;
namespace log = rmm_base::log;
using namespace std::chrono_literals;
using StartResult = tl::expected<void, std::string>;

constexpr std::string_view kTarget = "veltrane_agent_server::cli::daemon";

// What the daemon's own services are made from: the settings, the context, the link state
// and the daemon's tokens.
struct Daemon {
    std::shared_ptr<const AgentSettings> settings;
    std::shared_ptr<rmm_agent_api::AgentContext> ctx;
    std::shared_ptr<LinkState> link;
    DaemonStops stops;
    // The modules' report rows and retention rules, in module order.
    rmm_agent_api::ReportCollectors report_rows;
    rmm_base::disk_retention::Rules retention;
};

// The base of the adapters: the daemon's parts, a name, and no work at stop.
class DaemonService : public rmm_agent_api::Service {
  public:
    DaemonService(std::string_view name, std::shared_ptr<const Daemon> daemon)
        : name_(name), daemon_(std::move(daemon)) {}
    std::string_view name() const override { return name_; }
    asio::awaitable<void> stop(std::chrono::milliseconds) override { co_return; }

  protected:
    const AgentSettings& settings() const { return *daemon_->settings; }
    const rt::Executor& executor() const { return daemon_->ctx->executor; }
    LinkState& link() const { return *daemon_->link; }
    // Ends the start-up with `error` (rendered by the program entry).
    StartResult fail(AppError error) {
        std::string text = error.to_string();
        link().start_error = std::move(error);
        return tl::unexpected(std::move(text));
    }

    std::string_view name_;
    std::shared_ptr<const Daemon> daemon_;
};

// --- configuration: the report of config.yaml, read with the settings -------------------
class ConfigurationService final : public DaemonService {
  public:
    using DaemonService::DaemonService;
    asio::awaitable<StartResult> start() override {
        config::report_config_load(settings().config_load);
        const auto& tel = settings().config().telemetry;
        log::info(kTarget, "",
                  {{"event", "daemon.config_loaded"},
                   {"log_level", settings().config().log_level},
                   {"flush_interval_s", tel.flush_interval_seconds},
                   {"retention_days", tel.cache_retention_days},
                   {"cache_path", tel.cache_path}});
        co_return StartResult{};
    }
};

// --- post-update-watchdog: history merge, version assertion, supervisor ------------------
// Publishes the supervisor's signals to the services after it.
class PostUpdateWatchdogService final : public DaemonService {
  public:
    PostUpdateWatchdogService(std::string_view name, const std::shared_ptr<const Daemon>& daemon)
        : DaemonService(name, daemon),
          watchdog_(daemon->ctx->executor, options(*daemon->settings)) {}
    asio::awaitable<StartResult> start() override {
        auto op = watchdog_.start();
        auto started = co_await std::move(op);
        link().signal_healthy = watchdog_.signal_healthy();
        link().signal_error = watchdog_.signal_error();
        co_return started;
    }
    asio::awaitable<void> stop(std::chrono::milliseconds grace) override {
        auto op = watchdog_.stop(grace);
        co_await std::move(op);
    }

  private:
    static rmm_self_update::watchdog::WatchdogOptions options(const AgentSettings& settings) {
        rmm_self_update::watchdog::WatchdogOptions o;
        o.state_dir = settings.paths.state_dir;
        o.watchdog_dir = settings.paths.watchdog_dir;
        o.rollback_script = settings.paths.rollback_script;
        o.running_version = settings.version;
        return o;
    }
    rmm_self_update::watchdog::WatchdogService watchdog_;
};

// A start-up step of the wiring: `fn` runs when its turn comes; nothing to stop.
class Step final : public DaemonService {
  public:
    using Fn = std::function<tl::expected<void, AppError>(const Daemon&)>;
    Step(std::string_view name, std::shared_ptr<const Daemon> daemon, Fn fn)
        : DaemonService(name, std::move(daemon)), fn_(std::move(fn)) {}
    asio::awaitable<StartResult> start() override {
        auto done = fn_(*daemon_);
        if (!done) co_return fail(std::move(done.error()));
        co_return StartResult{};
    }

  private:
    Fn fn_;
};

// --- link-token: the bearer token and the command websocket's token provider -------------
[[nodiscard]] tl::expected<void, AppError> choose_link_token(const Daemon& d) {
    LinkState& s = *d.link;
    std::function<std::optional<std::string>()> stored;
    if (s.store) {
        stored = [&s]() -> std::optional<std::string> {
            if (auto token = s.store->load("bootstrap_token")) return std::string(token->expose());
            return std::nullopt;
        };
    }
    s.bearer_token = bearer_token_from(d.settings->bootstrap_token, stored);
    auto provider = rmm_commandws::choose_token_provider(s.bearer_token, d.settings->refresh_url);
    if (!provider)
        return tl::unexpected(AppError(std::move(provider.error().cause))
                                  .context(std::move(provider.error().context)));
    s.token_provider = std::move(*provider);
    return {};
}

// --- command-websocket: the JSON command websocket with the watchdog bridge ---------------
// The command websocket's heartbeat responses reach the post-update watchdog's bridge.
class HeartbeatToWatchdog final : public rmm_commandws::CommandDispatcher {
  public:
    explicit HeartbeatToWatchdog(std::function<void()> signal_healthy)
        : bridge_(std::move(signal_healthy)) {}
    asio::awaitable<tl::expected<void, rmm_commandws::WsError>> dispatch(
        const rmm_commandws::ServerMessage& message, rmm_commandws::OutboundSender) override {
        if (message.kind == rmm_commandws::ServerMessage::Kind::HeartbeatResponse)
            bridge_.dispatch("heartbeat_response");
        co_return tl::expected<void, rmm_commandws::WsError>{};
    }

  private:
    rmm_self_update::WatchdogBridgeDispatcher bridge_;
};

// --- self-update: both roads share the upgrade settings; each has its own state -----------
std::shared_ptr<const rmm_self_update::auto_update::AutoUpdateConfig> auto_update_config(
    const AgentSettings& settings, const rmm_agent_api::AgentContext& ctx) {
    namespace au = rmm_self_update::auto_update;
    auto config = std::make_shared<au::AutoUpdateConfig>();
    config->upgrade.running_version = settings.version;
    config->upgrade.link = ctx.link;
    config->time = ctx.time;
    config->upgrade.package_manager = ctx.host.package_manager;
    config->relay_url_pushed = [file = settings.paths.relay_url_file](std::string_view url) {
        rmm_nats_transport::relay_url::store_pushed_relay_url(url, file, "heartbeat");
    };
    return config;
}

// The command websocket's server messages reach the self-update dispatcher, whose status
// frames go back over the same connection.
class AutoUpdateFromHeartbeats final : public rmm_commandws::CommandDispatcher {
  public:
    AutoUpdateFromHeartbeats(const AgentSettings& settings, const rmm_agent_api::AgentContext& ctx)
        : dispatcher_(ctx.executor, auto_update_config(settings, ctx)) {}
    asio::awaitable<tl::expected<void, rmm_commandws::WsError>> dispatch(
        const rmm_commandws::ServerMessage& message,
        rmm_commandws::OutboundSender sender) override {
        dispatcher_.dispatch(
            message.type_text(), message.payload,
            [sender = std::move(sender)](nlohmann::json payload) {
                auto sent = sender.send_best_effort(
                    rmm_commandws::AgentMessage::update_status(std::move(payload)));
                return sent && *sent;
            });
        co_return tl::expected<void, rmm_commandws::WsError>{};
    }

  private:
    rmm_self_update::auto_update::AutoUpdateDispatcher dispatcher_;
};

std::unique_ptr<rmm_agent_api::Service> make_command_websocket(const Daemon& d) {
    LinkState& s = *d.link;
    // The terminals' execution policy: policy.yaml's, or the built-in one when it cannot be
    // used.
    if (auto doc = load_policy_for_scripts(d.settings->paths.policy_file); doc && doc->policy) {
        *s.terminal_policy = doc->policy->execution;
    } else {
        if (!doc) {
            log::warn(kTarget, "",
                      {{"event", "pty.policy.load.err"}, {"error", doc.error().to_string()}});
        }
        if (auto builtin = rmm_base::sandbox::policy::parse_policy(default_policy_yaml()))
            *s.terminal_policy = builtin->execution;
    }
    rmm_commandws::CommandWsServiceConfig config;
    config.url = d.settings->command_ws_url;
    config.compression = d.settings->command_ws_deflate;
    config.agent_version = d.settings->version;
    config.capabilities = agent_capabilities();
    config.token_provider = s.token_provider;
    config.dispatchers = {std::make_shared<HeartbeatToWatchdog>(s.signal_healthy),
                          std::make_shared<AutoUpdateFromHeartbeats>(*d.settings, *d.ctx)};
    auto service =
        std::make_unique<rmm_commandws::CommandWsService>(d.ctx->executor, std::move(config));
    s.command_ws = service->inbox();
    return service;
}

// --- nats-link: credentials, connection, heartbeats and command intake -------------------
// Not stopped: the pipeline's token is never cancelled, so heartbeats, commands and the
// watchers (file integrity, ransomware guard) go on until the process ends, and a change in
// the last seconds of a stop is still published.
class NatsLinkService final : public DaemonService {
  public:
    using DaemonService::DaemonService;
    asio::awaitable<StartResult> start() override {
        // The identity as it is now, and the signing mode only when the link is brought up.
        const auto identity = load_identity(settings().paths.identity_file);
        const char* skip = nullptr;
        if (!identity) {
            skip = "identity.json missing or incomplete; run `enroll` first";
        } else if (link().bearer_token.empty()) {
            skip = "bootstrap_token unavailable";
        } else if (!identity->tenant_id) {
            skip = "identity.json missing tenant_id; run `enroll` first";
        }
        if (skip != nullptr) {
            log::warn(kTarget, "", {{"event", "daemon.nats.skipped"}, {"reason", skip}});
            co_return StartResult{};
        }
        const bool enforce = command_signing_mode::read_enforce(settings().paths.etc_dir);
        if (identity->signing_key_id) {
            log::info(kTarget, "",
                      {{"event", "daemon.cmd_signing.pinned"},
                       {"key_id", *identity->signing_key_id},
                       {"enforce", enforce}});
        }
        nats_pipeline::NatsPipelineInputs in;
        in.http_base = settings().http_base;
        in.relay_url = settings().nats_url;
        in.tenant_id = identity->tenant_id.value_or("");
        in.agent_id = identity->agent_id;
        in.bearer_token = link().bearer_token;
        in.creds_path = settings().nats_creds_path;
        in.agent_version = settings().version;
        in.capabilities = agent_capabilities();
        in.enforce = enforce;
        if (identity->signing_public_key) {
            in.pinned_key = std::vector<std::uint8_t>(identity->signing_public_key->begin(),
                                                      identity->signing_public_key->end());
        } else if (identity->signing_public_key_unusable) {
            // Pinned all the same, as a key no signature verifies against.
            in.pinned_key = std::vector<std::uint8_t>{};
            log::error(kTarget,
                       "signing_public_key in identity.json does not decode to a 32-byte key: "
                       "no command signature will verify",
                       {{"event", "daemon.cmd_signing.bad_key"}, {"enforce", enforce}});
        } else if (enforce) {
            log::error(kTarget, "command signing enforcement is off until a signing key is pinned",
                       {{"event", "daemon.cmd_signing.no_key"}});
        }
        in.progress = link().progress;
        in.handlers = std::move(link().handlers);
        in.systemd_connect = link().systemd_connect;
        in.heartbeat_collectors = link().heartbeat_collectors;
        in.client_settings.pinning_bypass = settings().tls_pinning_bypass;
        in.time = daemon_->ctx->time;
        if (link().signal_healthy)
            in.notifier = nats_pipeline::HealthSignals{link().signal_healthy, link().signal_error};
        auto op = nats_pipeline::bring_up_nats_pipeline(std::move(in));
        auto up = co_await std::move(op);
        if (!up) {
            log::warn(kTarget, "NATS pipeline failed to start; WS path unaffected",
                      {{"event", "daemon.nats.bring_up_failed"}, {"error", up.error()}});
            co_return StartResult{};
        }
        pipeline_.emplace(std::move(*up));
        std::shared_ptr<const rmm_agent_api::LinkPublisher> publisher = pipeline_->publisher;
        // The modules' watchers, each on a token of its own below the pipeline's.
        for (const auto& hook : link().link_up_hooks) {
            rt::CancellationToken stop = pipeline_->cancel.child_token();
            if (auto task = hook(rmm_agent_api::LinkUp{publisher, stop}))
                watchers_->push_back({stop, std::move(*task)});
        }
        log::info(kTarget, "", {{"event", "daemon.nats.up"}});
        (void)daemon_->ctx->link->set(std::move(publisher));
        co_return StartResult{};
    }

  private:
    std::optional<nats_pipeline::NatsPipelineHandles> pipeline_;
    // The watcher tasks the bring-up started on the link, each with its token.
    struct Watcher {
        rt::CancellationToken stop;
        rt::TaskHandle<void> task;
    };
    std::shared_ptr<std::vector<Watcher>> watchers_ = std::make_shared<std::vector<Watcher>>();
};

// The telemetry loop's public-address discovery: the reflectors and STUN of rmm_netdiscover.
asio::awaitable<rmm_telemetry::PublicIp> discover_public_ip(rmm_telemetry::PublicIpQuery query) {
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

// One request over the command websocket; the error as its text.
asio::awaitable<tl::expected<nlohmann::json, std::string>> command_ws_request(
    std::shared_ptr<rmm_commandws::InnerInbox> inbox, std::string action, nlohmann::json data,
    std::chrono::milliseconds limit) {
    rmm_commandws::ClientApi api(std::move(inbox), limit);
    auto op = api.request(std::move(action), std::move(data));
    auto r = co_await std::move(op);
    if (!r) co_return tl::unexpected(r.error().to_string());
    co_return std::move(*r);
}

// The patch engines of the host's package manager (detected afresh for every engine).
rmm_patching::pkgmgr::EngineFactory host_patch_engines(const rmm_agent_api::AgentContext& ctx) {
    return rmm_patching::pkgmgr::engines_of(ctx.host.package_manager);
}

// Each patch scan's engine, made with the rest of the scan's platform provider (its rsync probe).
rmm_patching::pkgmgr::EngineFactory patch_scan_engines(const rmm_agent_api::AgentContext& ctx) {
    return [engines = host_patch_engines(ctx)] {
        auto engine = engines();
        (void)rmm_platform_linux::provider::probe_rsync(rmm_platform_linux::HostContext{});
        return engine;
    };
}

// --- disk-retention: the modules' aging files (firewall snapshots, transcripts and
// recordings, …), swept by their owners' rules in module order ----------------------------
// Runs until the process ends (its token is never cancelled).
class DiskRetentionService final : public DaemonService {
  public:
    using DaemonService::DaemonService;
    asio::awaitable<StartResult> start() override {
        task_ = rmm_base::disk_retention::spawn_sweeper(executor(), daemon_->retention, {}, token_);
        log::info(kTarget, "", {{"event", "daemon.disk_retention_spawned"}});
        co_return StartResult{};
    }

  private:
    rt::CancellationToken token_;
    rt::TaskHandle<void> task_;
};

// --- script-executor: the script poll loop's settings, read when its turn comes ----------
rmm_scripts::service::ScriptServiceConfig script_executor_config(const Daemon& d) {
    const AgentSettings& settings = *d.settings;
    rmm_scripts::service::ScriptServiceConfig config;
    auto policy = load_policy_for_scripts(settings.paths.policy_file);
    if (policy) {
        config.policy = policy->policy;
    } else {
        config.policy = tl::unexpected(policy.error().to_string());
    }
    config.api_url = settings.api_url;
    rmm_scripts::service::TokenSource tokens;
    if (const auto& provider = d.link->token_provider)
        tokens = [adapter = rmm_commandws::jwt::JwtTokenProviderAdapter(provider)] {
            return adapter.get_token();
        };
    config.token_provider = rmm_scripts::service::token_provider_over(std::move(tokens));
    config.agent_id =
        effective_agent_id(load_identity(settings.paths.identity_file), settings.env_agent_id);
    config.stop = d.stops.script_stop;
    config.transcripts_dir = (settings.paths.transcripts_dir / "scripts").string();
    return config;
}

// --- synthetic-checks: the configuration loop and the run loop on the shared state -------
// The configuration client's token: the command websocket's provider, through its adapter.
class SyntheticTokens final : public rmm_synthetic::api::TokenProvider {
  public:
    explicit SyntheticTokens(std::shared_ptr<rmm_commandws::JwtProvider> inner)
        : adapter_(std::move(inner)) {}
    asio::awaitable<tl::expected<std::string, rmm_common::error::RmmError>> get_token() override {
        auto op = adapter_.get_token();
        auto token = co_await std::move(op);
        co_return token;
    }

  private:
    rmm_commandws::jwt::SyntheticTokenAdapter adapter_;
};

// The provider of the link-token step, or one that has none.
std::shared_ptr<rmm_synthetic::api::TokenProvider> synthetic_tokens(const LinkState& link) {
    std::shared_ptr<rmm_commandws::JwtProvider> provider = link.token_provider;
    if (!provider) provider = std::make_shared<rmm_commandws::NullJwtProvider>();
    return std::make_shared<SyntheticTokens>(std::move(provider));
}

// --- telemetry-loop: the host's readings, its security posture and its public address ------
rmm_telemetry::HostReportSources host_report_sources(std::optional<std::string> env_hostname,
                                                     std::optional<std::string> search_path) {
    rmm_platform_linux::HostContext host;
    host.search_path = std::move(search_path);
    auto sources = rmm_platform_linux::telemetry_rows::telemetry_sources(
        host, std::move(env_hostname), rmm_telemetry::put_connections);
    auto posture =
        std::make_shared<const rmm_platform_linux::security::LinuxSecurityCollector>(host);
    rmm_telemetry::HostReportSources out;
    out.snapshot = std::move(sources.snapshot);
    out.disk_rates = std::move(sources.disk_rates);
    out.host_facts = std::move(sources.host_facts);
    out.rows = std::move(sources.rows);
    out.security_posture = [posture]() -> tl::expected<rmm_telemetry::Json, std::string> {
        auto state = posture->collect_state();
        if (!state) return tl::unexpected(state.error().to_string());
        return rmm_telemetry::Json(*state);
    };
    out.security_budget = rmm_platform_linux::telemetry_rows::kSecurityGuard;
    return out;
}

// --- queue-flusher: the command websocket's request path, once the websocket is made ------
rmm_telemetry_cache::CommandWsFlushClient::RequestFn flush_request(const LinkState& link) {
    if (auto inbox = link.command_ws) {
        return [inbox](std::string action, nlohmann::json data, std::chrono::milliseconds limit) {
            return command_ws_request(inbox, std::move(action), std::move(data), limit);
        };
    }
    return {};
}

// The longest period or time-out taken from the configuration: 100 years. The runtime's
// clock counts nanoseconds in 64 bits (292 years), and a period is added to its reading; a
// longer setting would wrap into a short or negative one (10^16 s flushed every second). No
// process runs long enough to tell the clamped value from the configured one.
constexpr std::uint64_t kLongestConfiguredSeconds = 100ULL * 365 * 24 * 60 * 60;

std::chrono::milliseconds configured_seconds(std::uint64_t seconds) {
    return std::chrono::seconds(
        static_cast<std::chrono::seconds::rep>(std::min(seconds, kLongestConfiguredSeconds)));
}

rmm_telemetry_cache::QueueFlusherConfig queue_flusher_config(const AgentSettings& settings) {
    const auto& tel = settings.config().telemetry;
    rmm_telemetry_cache::QueueFlusherConfig config;
    config.flusher.batch_size = static_cast<std::size_t>(tel.batch_size);
    config.flusher.flush_interval = configured_seconds(tel.flush_interval_seconds);
    config.flusher.request_timeout = configured_seconds(tel.request_timeout_seconds);
    config.retention.retention_days = tel.cache_retention_days;
    return config;
}

// A service of the daemon's own, made when its turn comes.
template <class Make>
rmm_agent_api::ModuleService daemon_service(std::string_view name, std::chrono::milliseconds grace,
                                            StopPlan stop, std::shared_ptr<const Daemon> d,
                                            Make make) {
    return {.name = name,
            .grace = grace,
            .stop = stop,
            .make = [d = std::move(d), make]() -> std::unique_ptr<rmm_agent_api::Service> {
                return make(d);
            }};
}

// The daemon's own services: what the agent runs whatever features it has (the settings'
// report, the update supervisor, the credential store, the links and their token, the
// retention sweep).
rmm_agent_api::Module daemon_module(const std::shared_ptr<const Daemon>& d) {
    using Ptr = std::shared_ptr<const Daemon>;
    using Made = std::unique_ptr<rmm_agent_api::Service>;
    rmm_agent_api::Module m;
    m.name = "daemon";
    const auto never = StopPlan::never();
    m.services.push_back(daemon_service("configuration", 0ms, never, d, [](const Ptr& p) -> Made {
        return std::make_unique<ConfigurationService>("configuration", p);
    }));
    // The supervisor is aborted, not waited for.
    m.services.push_back(daemon_service(
        "post-update-watchdog", 0ms, StopPlan::in_turn(), d, [](const Ptr& p) -> Made {
            return std::make_unique<PostUpdateWatchdogService>("post-update-watchdog", p);
        }));
    // The store itself is released by the daemon after STOPPING=1.
    m.services.push_back(
        daemon_service("credential-store", 0ms, never, d, [](const Ptr& p) -> Made {
            return std::make_unique<rmm_credentials::CredentialStoreService>(
                rmm_credentials::CredentialStoreConfig{.config_dir = p->settings->config_dir,
                                                       .store_options = {}},
                [link = p->link](std::unique_ptr<rmm_credentials::trait_::CredentialStore> store) {
                    link->store = std::move(store);
                });
        }));
    m.services.push_back(daemon_service("link-token", 0ms, never, d, [](const Ptr& p) -> Made {
        return std::make_unique<Step>("link-token", p, choose_link_token);
    }));
    m.services.push_back(daemon_service("command-websocket", 5s, StopPlan::in_turn(), d,
                                        [](const Ptr& p) { return make_command_websocket(*p); }));
    // The link and its watchers are not stopped: they publish until the process ends.
    m.services.push_back(daemon_service("nats-link", 0ms, never, d, [](const Ptr& p) -> Made {
        return std::make_unique<NatsLinkService>("nats-link", p);
    }));
    m.services.push_back(daemon_service("disk-retention", 0ms, never, d, [](const Ptr& p) -> Made {
        return std::make_unique<DiskRetentionService>("disk-retention", p);
    }));
    return m;
}

// The agent's own commands: control and configuration pushes.
rmm_agent_api::Module agent_control_module(const AgentSettings& settings) {
    rmm_agent_api::Module m;
    m.name = "agent-control";
    rmm_commands::register_agent_control(m.handlers, {});
    rmm_commands::register_config_push(
        m.handlers,
        {rmm_nats_transport::relay_url::config_push_section(settings.paths.relay_url_file),
         rmm_patching::policy_push_section(settings.paths.patch_policy_file)});
    return m;
}

// A component's service, made when its turn in the list comes from what the services
// before it made; none made: nothing to run.
class Deferred final : public rmm_agent_api::Service {
  public:
    using Factory = std::function<std::unique_ptr<rmm_agent_api::Service>()>;
    Deferred(std::string_view name, Factory factory) : name_(name), factory_(std::move(factory)) {}
    std::string_view name() const override { return name_; }
    asio::awaitable<StartResult> start() override {
        inner_ = factory_();
        if (!inner_) co_return StartResult{};
        auto op = inner_->start();
        auto started = co_await std::move(op);
        co_return started;
    }
    asio::awaitable<void> stop(std::chrono::milliseconds grace) override {
        if (!inner_) co_return;
        auto op = inner_->stop(grace);
        co_await std::move(op);
    }

  private:
    std::string_view name_;
    Factory factory_;
    std::unique_ptr<rmm_agent_api::Service> inner_;
};

}  // namespace

tl::expected<std::vector<ServiceEntry>, std::string> service_list(
    std::vector<rmm_agent_api::Module>& modules) {
    std::vector<ServiceEntry> list;
    std::size_t served = 0;
    for (const auto& module : modules) served += module.services.size();
    for (const std::string_view name : kStartSequence) {
        rmm_agent_api::ModuleService* found = nullptr;
        for (auto& module : modules) {
            for (auto& service : module.services) {
                if (service.name != name) continue;
                if (found != nullptr)
                    return tl::unexpected("two services named " + std::string(name));
                found = &service;
            }
        }
        if (found == nullptr) return tl::unexpected("no module serves " + std::string(name));
        StopPlan stop = found->stop;
        if (stop.when == StopPlan::When::InTurn) {
            const auto* turn = std::find(kStopTurns.begin(), kStopTurns.end(), name);
            if (turn == kStopTurns.end())
                return tl::unexpected(std::string(name) + " has no turn in the stop sequence");
            stop.turn = static_cast<int>(turn - kStopTurns.begin()) + 1;
        }
        list.push_back(ServiceEntry{std::make_unique<Deferred>(name, std::move(found->make)),
                                    found->grace, stop});
    }
    if (list.size() != served)
        return tl::unexpected(std::string("a module's service is not in the start sequence"));
    return list;
}

DaemonWiring wire_daemon(std::shared_ptr<const AgentSettings> settings, const rt::Executor& ex) {
    DaemonWiring w;
    w.context = std::make_shared<rmm_agent_api::AgentContext>();
    w.context->executor = ex;
    // The host facts: the settings' PATH, and the package manager detected with it at each use.
    w.context->host.path = settings->search_path;
    w.context->host.package_manager = [path = settings->search_path] {
        return rmm_platform_linux::package_manager::detect({.path_env = path});
    };
    w.link = std::make_shared<LinkState>();
    // Best-effort requests go over the command websocket once it is made.
    w.context->command_ws_request = [link = w.link](std::string method, nlohmann::json data,
                                                    std::chrono::milliseconds bound) {
        return rmm_commandws::request_best_effort(link->command_ws, std::move(method),
                                                  std::move(data), bound);
    };
    auto daemon = std::make_shared<Daemon>();
    daemon->settings = std::move(settings);
    daemon->ctx = w.context;
    daemon->link = w.link;
    daemon->stops = w.stops;
    const AgentSettings& s = *daemon->settings;
    const rmm_agent_api::AgentContext& ctx = *w.context;

    // The modules, in order: their handlers, heartbeat rows and link-up hooks go to the link
    // in this order; their services start in the start sequence (wiring.hpp).
    std::vector<rmm_agent_api::Module> modules;
    modules.push_back(daemon_module(daemon));

    // The outbound queue (a failure to open it ends the start-up), its flusher over the
    // command websocket, and the alerts it stores.
    auto cache = rmm_telemetry_cache::make_module(
        ctx, {.queue = {.cache_path = s.config().telemetry.cache_path},
              .on_queue_failed =
                  [link = w.link](const rmm_telemetry_cache::QueueStartError& e) {
                      link->start_error = AppError(e.cause).context(e.context);
                  },
              .flusher = queue_flusher_config(s),
              .request = [link = w.link] { return flush_request(*link); }});
    modules.push_back(std::move(cache.module));
    modules.push_back(rmm_alerts::make_module(
        ctx, {.sink = [queue = cache.queue]() -> std::shared_ptr<rmm_alerts::AlertSink> {
                  return std::make_shared<QueueAlertSink>(**queue);
              },
              .policy = s.alerts_policy,
              .test_sample = s.alerts_test_sample}));
    modules.push_back(agent_control_module(s));
    modules.push_back(rmm_self_update::make_module(
        ctx, {.running_version = s.version, .auto_update = auto_update_config(s, ctx)}));
    modules.push_back(rmm_scripts::make_module(
        ctx, {.service_config = [daemon] { return script_executor_config(*daemon); }}));
    rmm_services_linux::HostAdminConfig host_admin_config;
    host_admin_config.files.drives = [] {
        return rmm_platform_linux::host_lookups::mounted_disks(rmm_platform_linux::HostContext{});
    };
    auto host_admin = rmm_services_linux::make_module(ctx, std::move(host_admin_config));
    w.link->systemd_connect = [admin = host_admin.admin, ex] { return admin->connect_systemd(ex); };
    modules.push_back(std::move(host_admin.module));
    modules.push_back(
        rmm_patching::make_module(ctx, {.commands = {.policy_file = s.paths.patch_policy_file,
                                                     .engine = host_patch_engines(ctx),
                                                     .scan_engine = patch_scan_engines(ctx)},
                                        .scan_interval = s.patch_scan_interval,
                                        .scan_stop = w.stops.patch_scan_stop}));

    rmm_backup::BackupConfig backup_config;
    backup_config.paths.state_dir = s.paths.state_dir / "state";
    backup_config.paths.cache_dir = s.paths.state_dir / "cache" / "restic";
    modules.push_back(rmm_backup::make_module(ctx, std::move(backup_config)));
    modules.push_back(rmm_compliance::make_module(ctx, {}));
    // The relay URL in use is learnt again for each command, so that an upload follows the
    // domain of a relay URL pushed since the start.
    modules.push_back(rmm_diagnostic::make_module(
        ctx, {.relay_url = [env = s.nats_url_env,
                            file = s.paths.relay_url_file]() -> std::optional<std::string> {
                  namespace relay = rmm_nats_transport::relay_url;
                  return relay::resolve_nats_relay_url(env, relay::read_relay_url_file(file));
              },
              .output_dir = std::nullopt,
              .upload_deps = {}}));

    // Live log tails.
    rmm_journal_tail::JournalTailConfig journal_tail_config;
    journal_tail_config.sources = {
        .allowlist_path = rmm_platform_linux::log_sources::resolve_allowlist_path,
        .allowlist_label = rmm_platform_linux::log_sources::allowlist_label,
        .valid_container_ref = rmm_platform_linux::log_sources::is_valid_container_ref,
        .container_running = [host = rmm_platform_linux::HostContext{}](std::string_view ref) {
            return rmm_platform_linux::host_lookups::container_running(host, ref);
        }};
    modules.push_back(rmm_journal_tail::make_module(ctx, std::move(journal_tail_config)));

    // The firewall: its commands, the extended heartbeat's listing, the sessions' keeper; the
    // platform's runner, engine detection and listing read the host's firewall for it. Before
    // the terminals: the retention sweep passes its snapshots before their recordings.
    namespace host_fw = rmm_platform_linux::security::firewall;
    const rmm_firewall::HostFirewall host_firewall{
        .runner = host_fw::system_firewall_runner(),
        .detect_engine = [](rmm_agent_api::FirewallRunner& r) { return host_fw::detect_engine(r); },
        .collect_snapshot =
            [](rmm_agent_api::FirewallRunner& r) { return host_fw::collect_snapshot(r); }};
    modules.push_back(rmm_firewall::make_module(
        ctx, {.snapshot_dir = s.paths.firewall_snapshot_dir, .host = host_firewall}));

    // Terminals: one registry of ten sessions.
    rmm_pty::commands::TerminalDispatchConfig terminals;
    terminals.transcripts_root = s.paths.transcripts_dir;
    terminals.cgroup_root = s.paths.cgroup_root;
    terminals.manager = rmm_pty::manager::SessionManager::make(10);
    terminals.policy = w.link->terminal_policy;
    modules.push_back(rmm_pty::make_module(ctx, std::move(terminals)));

    // The watchers on the link, started in this order when it comes up.
    modules.push_back(
        rmm_ransomware_guard::make_module(ctx, {.config_path = s.paths.ransomware_settings_file}));
    modules.push_back(rmm_fim::make_module(
        ctx, {.config = s.paths.fim_settings_file, .baseline = s.paths.fim_baseline_file}));

    // Synthetic checks, whose results the report carries.
    auto synthetic = rmm_synthetic::make_module(
        ctx, {.api_url = s.api_url,
              .agent_id =
                  [path = s.paths.identity_file, env = s.env_agent_id] {
                      return effective_agent_id(load_identity(path), env);
                  },
              .tokens = [link = w.link] { return synthetic_tokens(*link); },
              .stop = w.stops.script_stop});
    modules.push_back(std::move(synthetic.module));

    // The minute report over the link: the host's readings, the synthetic results and the
    // other modules' sections.
    modules.push_back(rmm_telemetry::make_module(
        ctx, {.api_base = s.http_base,
              .agent_version = s.version,
              .env_hostname = s.env_hostname,
              .stun_server = s.stun_server,
              .public_ip_offnet_url = s.public_ip_offnet_url,
              .bearer_token = [link = w.link]() -> std::optional<std::string> {
                  return link->bearer_token;
              },
              .discover = discover_public_ip,
              .synthetic_results = std::move(synthetic.results),
              .host = [env_hostname = s.env_hostname,
                       path = s.search_path] { return host_report_sources(env_hostname, path); },
              .feature_rows = [daemon] { return daemon->report_rows; },
              .stop = w.stops.telemetry_stop}));

    for (auto& module : modules) {
        w.link->handlers.take_all(std::move(module.handlers));
        w.link->heartbeat_collectors.append(module.heartbeat_rows);
        if (module.on_link_up) w.link->link_up_hooks.push_back(std::move(module.on_link_up));
        daemon->report_rows.append(module.report_rows);
        for (const auto& rule : module.retention.list()) daemon->retention.add(rule);
    }
    w.retention = daemon->retention;
    auto list = service_list(modules);
    if (!list) {
        // A fault of this wiring, not of the host: no daemon can start from it.
        log::error(kTarget, "the daemon's wiring is inconsistent",
                   {{"event", "daemon.wiring.invalid"}, {"error", list.error()}});
        std::abort();
    }
    w.services = std::move(*list);
    return w;
}

}  // namespace veltrane_agent_server::cli::daemon
