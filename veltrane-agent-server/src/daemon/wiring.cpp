// The daemon's service list. Each service is a thin adapter over the subsystem it starts;
// the log events, fatal errors and stop graces are the daemon's own.
#include "veltrane_agent_server/daemon/wiring.hpp"

#include <rmm_alerts/bootstrap.hpp>
#include <rmm_alerts/engine.hpp>
#include <rmm_alerts/feeding.hpp>
#include <rmm_backup/dispatch.hpp>
#include <rmm_base/disk_retention.hpp>
#include <rmm_base/log.hpp>
#include <rmm_commands/agent_control.hpp>
#include <rmm_commands/config_push.hpp>
#include <rmm_commands/nats_link.hpp>
#include <rmm_commandws/best_effort.hpp>
#include <rmm_commandws/service.hpp>
#include <rmm_commandws/token_choice.hpp>
#include <rmm_commandws/token_providers.hpp>
#include <rmm_compliance/scan.hpp>
#include <rmm_credentials/store_service.hpp>
#include <rmm_diagnostic/dispatch.hpp>
#include <rmm_fim/task.hpp>
#include <rmm_firewall/commands.hpp>
#include <rmm_journal_tail/journal_tail.hpp>
#include <rmm_nats_transport/relay_url_push.hpp>
#include <rmm_netdiscover/discover.hpp>
#include <rmm_patching/patch_commands.hpp>
#include <rmm_patching/patch_scan.hpp>
#include <rmm_patching/pkgmgr.hpp>
#include <rmm_patching/policy_push.hpp>
#include <rmm_platform_linux/host_lookups.hpp>
#include <rmm_platform_linux/log_sources.hpp>
#include <rmm_platform_linux/security/posture.hpp>
#include <rmm_platform_linux/telemetry_rows.hpp>
#include <rmm_pty/commands.hpp>
#include <rmm_ransomware_guard/task.hpp>
#include <rmm_scripts/policy.hpp>
#include <rmm_scripts/service.hpp>
#include <rmm_self_update/auto_update/dispatcher.hpp>
#include <rmm_self_update/cleanup_service.hpp>
#include <rmm_self_update/update_command.hpp>
#include <rmm_self_update/watchdog/service.hpp>
#include <rmm_self_update/watchdog_bridge.hpp>
#include <rmm_services_linux/handlers.hpp>
#include <rmm_synthetic/loops.hpp>
#include <rmm_telemetry/loop.hpp>
#include <rmm_telemetry_cache/services.hpp>

#include "veltrane_agent_server/daemon/alert_queue_sink.hpp"
#include "veltrane_agent_server/daemon/disk_retention_rules.hpp"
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

// The base of the adapters: the shared state, a name, and no work at stop.
class DaemonService : public rmm_agent_api::Service {
  public:
    DaemonService(std::string_view name, std::shared_ptr<DaemonShared> shared)
        : name_(name), shared_(std::move(shared)) {}
    std::string_view name() const override { return name_; }
    asio::awaitable<void> stop(std::chrono::milliseconds) override { co_return; }

  protected:
    const AgentSettings& settings() const { return *shared_->settings; }
    const rt::Executor& executor() const { return shared_->executor; }
    // Ends the start-up with `error` (rendered by the program entry).
    StartResult fail(AppError error) {
        std::string text = error.to_string();
        shared_->start_error = std::move(error);
        return tl::unexpected(std::move(text));
    }

    std::string_view name_;
    std::shared_ptr<DaemonShared> shared_;
};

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
    PostUpdateWatchdogService(std::string_view name, const std::shared_ptr<DaemonShared>& shared)
        : DaemonService(name, shared), watchdog_(shared->executor, options(*shared->settings)) {}
    asio::awaitable<StartResult> start() override {
        auto op = watchdog_.start();
        auto started = co_await std::move(op);
        shared_->signal_healthy = watchdog_.signal_healthy();
        shared_->signal_error = watchdog_.signal_error();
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

// --- telemetry-queue: the SQLite outbound queue (the agent cannot run without it) ---------
std::unique_ptr<rmm_agent_api::Service> make_telemetry_queue(DaemonShared& shared) {
    auto fatal = [&shared](const rmm_telemetry_cache::QueueStartError& e) {
        shared.start_error = AppError(e.cause).context(e.context);
    };
    return std::make_unique<rmm_telemetry_cache::TelemetryQueueService>(
        rmm_telemetry_cache::QueueServiceConfig{.cache_path =
                                                    shared.settings->config().telemetry.cache_path},
        shared.queue, std::move(fatal));
}

// --- alerts: the engine over the queue with the bootstrap rules, the metric-sample path ----
std::unique_ptr<rmm_agent_api::Service> make_alerts(const DaemonShared& shared) {
    rmm_alerts::SharedEngine engine =
        rmm_alerts::engine::make_shared_engine(std::make_shared<QueueAlertSink>(*shared.queue));
    rmm_alerts::bootstrap::load_alerts_bootstrap(engine, shared.settings->alerts_policy);
    return std::make_unique<rmm_alerts::feeding::AlertFeedingService>(
        shared.executor, std::move(engine),
        rmm_alerts::feeding::AlertFeedingOptions{.test_sample =
                                                     shared.settings->alerts_test_sample});
}

// A start-up step of the wiring: `fn` runs when its turn comes; nothing to stop.
class Step final : public DaemonService {
  public:
    using Fn = std::function<tl::expected<void, AppError>(DaemonShared&)>;
    Step(std::string_view name, std::shared_ptr<DaemonShared> shared, Fn fn)
        : DaemonService(name, std::move(shared)), fn_(std::move(fn)) {}
    asio::awaitable<StartResult> start() override {
        auto done = fn_(*shared_);
        if (!done) co_return fail(std::move(done.error()));
        co_return StartResult{};
    }

  private:
    Fn fn_;
};

// --- link-token: the bearer token and the command websocket's token provider -------------
[[nodiscard]] tl::expected<void, AppError> choose_link_token(DaemonShared& s) {
    std::function<std::optional<std::string>()> stored;
    if (s.store) {
        stored = [&s]() -> std::optional<std::string> {
            if (auto token = s.store->load("bootstrap_token")) return std::string(token->expose());
            return std::nullopt;
        };
    }
    s.bearer_token = bearer_token_from(s.settings->bootstrap_token, stored);
    auto provider = rmm_commandws::choose_token_provider(s.bearer_token, s.settings->refresh_url);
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
        rmm_commandws::ServerMessage message, rmm_commandws::OutboundSender) override {
        if (message.kind == rmm_commandws::ServerMessage::Kind::HeartbeatResponse)
            bridge_.dispatch("heartbeat_response");
        co_return tl::expected<void, rmm_commandws::WsError>{};
    }

  private:
    rmm_self_update::WatchdogBridgeDispatcher bridge_;
};

// --- self-update: both roads share the upgrade settings; each has its own state -----------
std::shared_ptr<const rmm_self_update::auto_update::AutoUpdateConfig> auto_update_config(
    const AgentSettings& settings) {
    namespace au = rmm_self_update::auto_update;
    auto config = std::make_shared<au::AutoUpdateConfig>();
    config->upgrade.running_version = settings.version;
    config->upgrade.detect = [] {
        switch (rmm_patching::pkgmgr::detect_kind()) {
            case rmm_patching::pkgmgr::PackageManagerKind::Dnf:
                return au::Road::Rpm;
            case rmm_patching::pkgmgr::PackageManagerKind::Zypper:
                return au::Road::Zypper;
            case rmm_patching::pkgmgr::PackageManagerKind::Apt:
                break;
        }
        return au::Road::Apt;
    };
    config->relay_url_pushed = [file = settings.paths.relay_url_file](std::string_view url) {
        rmm_nats_transport::relay_url::store_pushed_relay_url(url, file, "heartbeat");
    };
    return config;
}

// The command websocket's server messages reach the self-update dispatcher, whose status
// frames go back over the same connection.
class AutoUpdateFromHeartbeats final : public rmm_commandws::CommandDispatcher {
  public:
    AutoUpdateFromHeartbeats(rt::Executor ex, const AgentSettings& settings)
        : dispatcher_(std::move(ex), auto_update_config(settings)) {}
    asio::awaitable<tl::expected<void, rmm_commandws::WsError>> dispatch(
        rmm_commandws::ServerMessage message, rmm_commandws::OutboundSender sender) override {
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

std::unique_ptr<rmm_agent_api::Service> make_command_websocket(DaemonShared& s) {
    // The terminal wiring's policy document (reported here when it cannot be used).
    if (auto terminal_policy = load_policy_for_scripts(s.settings->paths.policy_file);
        !terminal_policy) {
        log::warn(
            kTarget, "",
            {{"event", "pty.policy.load.err"}, {"error", terminal_policy.error().to_string()}});
    }
    rmm_commandws::CommandWsServiceConfig config;
    config.url = s.settings->command_ws_url;
    config.compression = s.settings->command_ws_deflate;
    config.agent_version = s.settings->version;
    config.capabilities = agent_capabilities();
    config.token_provider = s.token_provider;
    config.dispatchers = {std::make_shared<HeartbeatToWatchdog>(s.signal_healthy),
                          std::make_shared<AutoUpdateFromHeartbeats>(s.executor, *s.settings)};
    auto service = std::make_unique<rmm_commandws::CommandWsService>(s.executor, std::move(config));
    s.command_ws = service->inbox();
    return service;
}

// --- terminals: the execution policy of policy.yaml, or the built-in one when it cannot be
// used (the command websocket's start reports why) ------------------------------------------
std::shared_ptr<const rmm_scripts::types::ExecutionPolicy> terminal_policy(
    const AgentSettings& settings) {
    if (auto doc = load_policy_for_scripts(settings.paths.policy_file); doc && doc->policy)
        return {doc->policy, &doc->policy->execution};
    auto builtin = rmm_scripts::policy::parse_policy(default_policy_yaml());
    if (!builtin) return std::make_shared<const rmm_scripts::types::ExecutionPolicy>();
    return std::make_shared<const rmm_scripts::types::ExecutionPolicy>(builtin->execution);
}

// --- nats-link: credentials, connection, heartbeats and command intake -------------------
// The pipeline's token is never cancelled: heartbeats and commands go on until the process
// ends. The watchers run on tokens of their own below it, which the stop cancels, waiting for
// them within the grace, so that each ends in order and logs its end.
class NatsLinkService final : public DaemonService {
  public:
    using DaemonService::DaemonService;
    asio::awaitable<void> stop(std::chrono::milliseconds grace) override {
        const auto deadline = rmm_agent_api::system_time().monotonic() + grace;
        for (const auto& w : *watchers_) w.stop.cancel();
        for (const auto& w : *watchers_) {
            auto op = join_by(w.task, deadline);
            co_await std::move(op);
        }
    }
    asio::awaitable<StartResult> start() override {
        const auto& identity = settings().identity;
        const char* skip = nullptr;
        if (!identity) {
            skip = "identity.json missing or incomplete; run `enroll` first";
        } else if (shared_->bearer_token.empty()) {
            skip = "bootstrap_token unavailable";
        } else if (!identity->tenant_id) {
            skip = "identity.json missing tenant_id; run `enroll` first";
        }
        if (skip != nullptr) {
            log::warn(kTarget, "", {{"event", "daemon.nats.skipped"}, {"reason", skip}});
            co_return StartResult{};
        }
        const bool enforce = settings().command_signing_enforced;
        if (identity->signing_key_id) {
            log::info(kTarget, "",
                      {{"event", "daemon.cmd_signing.pinned"},
                       {"key_id", *identity->signing_key_id},
                       {"enforce", enforce}});
        }
        if (identity->signing_public_key && !enforce) {
            log::warn(kTarget,
                      "command signing is not enforced: commands without a valid signature will be "
                      "executed",
                      {{"event", "daemon.cmd_signing.not_enforced"}});
        }
        nats_pipeline::NatsPipelineInputs in;
        in.http_base = settings().http_base;
        in.relay_url = settings().nats_url;
        in.tenant_id = identity->tenant_id.value_or("");
        in.agent_id = identity->agent_id;
        in.bearer_token = shared_->bearer_token;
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
        in.progress = shared_->progress;
        in.spawn_ransomware_guard = [ex = executor(), watchers = watchers_](
                                        const rmm_nats_transport::NatsClient& client,
                                        const std::string& tenant_id, const std::string& agent_id,
                                        const rt::CancellationToken& cancel) {
            rt::CancellationToken stop = cancel.child_token();
            watchers->push_back(
                {stop, rmm_ransomware_guard::spawn_ransomware_guard(
                           ex, rmm_commands::make_nats_link(client), tenant_id, agent_id, stop)});
        };
        in.spawn_fim_watcher = [ex = executor(), watchers = watchers_](
                                   const rmm_nats_transport::NatsClient& client,
                                   const std::string& tenant_id, const std::string& agent_id,
                                   const rt::CancellationToken& cancel) {
            rt::CancellationToken stop = cancel.child_token();
            watchers->push_back(
                {stop, rmm_fim::spawn_fim_watcher(ex, rmm_commands::make_nats_link(client),
                                                  tenant_id, agent_id, stop)});
        };
        in.handlers = std::move(shared_->handlers);
        in.systemd_connect = shared_->systemd_connect;
        in.heartbeat_collectors = shared_->heartbeat_collectors;
        in.client_settings.pinning_bypass = settings().tls_pinning_bypass;
        if (shared_->signal_healthy)
            in.notifier =
                nats_pipeline::HealthSignals{shared_->signal_healthy, shared_->signal_error};
        auto op = nats_pipeline::bring_up_nats_pipeline(std::move(in));
        auto up = co_await std::move(op);
        if (!up) {
            log::warn(kTarget, "NATS pipeline failed to start; WS path unaffected",
                      {{"event", "daemon.nats.bring_up_failed"}, {"error", up.error()}});
            co_return StartResult{};
        }
        log::info(kTarget, "", {{"event", "daemon.nats.up"}});
        pipeline_.emplace(std::move(*up));
        shared_->publisher = rmm_commands::make_nats_link(pipeline_->client);
        (void)rmm_self_update::auto_update::AUTO_UPDATE_NATS().set(
            shared_->publisher, identity->tenant_id.value_or(""), identity->agent_id);
        co_return StartResult{};
    }

  private:
    // Waits for the task until `deadline` at most (it is not aborted).
    template <class Handle>
    static asio::awaitable<void> join_by(const Handle& handle, rt::Clock::time_point deadline) {
        const auto left =
            std::max<rt::Clock::duration>(deadline - rmm_agent_api::system_time().monotonic(), {});
        auto op = handle.join_for(left);
        (void)co_await std::move(op);
    }

    std::optional<nats_pipeline::NatsPipelineHandles> pipeline_;
    // The watcher tasks the bring-up started on the link, each with its token.
    struct Watcher {
        rt::CancellationToken stop;
        rt::TaskHandle<void> task;
    };
    std::shared_ptr<std::vector<Watcher>> watchers_ = std::make_shared<std::vector<Watcher>>();
};

// The ids the link's loops report under: the identity's, when the link is up.
struct LoopIds {
    std::string agent_id;
    std::string tenant_id;
};
LoopIds loop_ids(const DaemonShared& shared) {
    if (!shared.publisher || !shared.settings->identity) return {};
    return {shared.settings->identity->agent_id, shared.settings->identity->tenant_id.value_or("")};
}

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

// A periodic task that ends through one of the daemon's tokens (cancelled again by the stop,
// which then waits for the task at most its grace).
class PeriodicTaskService : public DaemonService {
  public:
    PeriodicTaskService(std::string_view name, const std::shared_ptr<DaemonShared>& shared,
                        rt::CancellationToken DaemonShared::*token)
        : DaemonService(name, shared), token_(shared.get()->*token) {}
    asio::awaitable<void> stop(std::chrono::milliseconds grace) override {
        token_.cancel();
        (void)co_await task_.join_for(grace);
    }

  protected:
    rt::CancellationToken token_;
    rt::TaskHandle<void> task_;
};

// --- telemetry-loop: the minute report over the link ---------------------------------------
// The inventory report's "security" section: the host's security posture.
rmm_agent_api::ReportCollector security_posture_row(const rmm_platform_linux::HostContext& host) {
    auto posture =
        std::make_shared<const rmm_platform_linux::security::LinuxSecurityCollector>(host);
    return {"security", rmm_agent_api::CollectorTier::Inventory,
            rmm_platform_linux::telemetry_rows::kSecurityGuard,
            [posture]() -> tl::expected<rmm_agent_api::ReportCollector::Write,
                                        rmm_agent_api::CollectorFailure> {
                auto state = posture->collect_state();
                if (!state)
                    return tl::unexpected(rmm_agent_api::CollectorFailure{
                        "telemetry.collector.security_err",
                        "security.collect_state failed; emitting inventory without security",
                        state.error().to_string()});
                return [s = std::move(*state)](nlohmann::json& report) { report["security"] = s; };
            }};
}

class TelemetryLoopService final : public PeriodicTaskService {
  public:
    TelemetryLoopService(std::string_view name, const std::shared_ptr<DaemonShared>& shared)
        : PeriodicTaskService(name, shared, &DaemonShared::telemetry_stop) {}
    asio::awaitable<StartResult> start() override {
        rmm_telemetry::TelemetryLoopConfig cfg;
        cfg.publisher = shared_->publisher;
        const LoopIds ids = loop_ids(*shared_);
        cfg.subjects = rmm_agent_api::Subjects{ids.tenant_id, ids.agent_id};
        cfg.api_base = settings().http_base;
        if (!shared_->bearer_token.empty()) cfg.bearer_token = shared_->bearer_token;
        cfg.stun_server = settings().stun_server;
        cfg.public_ip_offnet_url = settings().public_ip_offnet_url;
        cfg.env_hostname = settings().env_hostname;
        cfg.agent_version = settings().version;
        cfg.discover = discover_public_ip;
        cfg.synthetic_results = [state = shared_->synthetic_state] {
            std::vector<rmm_telemetry::Json> out;
            for (const auto& r : state->snapshot_results())
                out.push_back(rmm_synthetic::types::to_json(r));
            return out;
        };
        const rmm_platform_linux::HostContext host;
        auto sources = rmm_platform_linux::telemetry_rows::telemetry_sources(
            host, cfg.env_hostname, rmm_telemetry::put_connections);
        cfg.snapshot_source = std::move(sources.snapshot);
        cfg.disk_rates = std::move(sources.disk_rates);
        cfg.host_facts = std::move(sources.host_facts);
        // The posture first, then the host's sections in their order.
        cfg.collectors.add(security_posture_row(host)).append(sources.rows);
        task_ = rmm_telemetry::spawn_with_interval(executor(), std::move(cfg), token_);
        co_return StartResult{};
    }
};

// --- patch-scan: the periodic OS patch scan, on the daemon's patch-scan token ---------------
class PatchScanLoopService final : public PeriodicTaskService {
  public:
    PatchScanLoopService(std::string_view name, const std::shared_ptr<DaemonShared>& shared)
        : PeriodicTaskService(name, shared, &DaemonShared::patch_scan_stop) {}
    asio::awaitable<StartResult> start() override {
        namespace ps = rmm_patching::patch_scan;
        ps::PatchScanConfig cfg;
        const LoopIds ids = loop_ids(*shared_);
        cfg.agent_id = ids.agent_id;
        cfg.tenant_id = ids.tenant_id;
        if (shared_->publisher) cfg.scan_once = ps::build_scan_once(shared_->publisher);
        cfg.interval = ps::interval_from_text(settings().patch_scan_interval);
        task_ = rt::spawn(executor(), ps::run_patch_scan(std::move(cfg), token_));
        co_return StartResult{};
    }
};

// --- queue-flusher: queued rows over the command websocket, then the queue's retention ------
std::unique_ptr<rmm_agent_api::Service> make_queue_flusher(const DaemonShared& shared) {
    const auto& tel = shared.settings->config().telemetry;
    rmm_telemetry_cache::QueueFlusherConfig config;
    config.flusher.batch_size = static_cast<std::size_t>(tel.batch_size);
    config.flusher.flush_interval = std::chrono::seconds(tel.flush_interval_seconds);
    config.flusher.request_timeout = std::chrono::seconds(tel.request_timeout_seconds);
    config.retention.retention_days = tel.cache_retention_days;
    rmm_telemetry_cache::CommandWsFlushClient::RequestFn request;
    if (auto inbox = shared.command_ws) {
        request = [inbox](std::string action, nlohmann::json data,
                          std::chrono::milliseconds limit) {
            return command_ws_request(inbox, std::move(action), std::move(data), limit);
        };
    }
    return std::make_unique<rmm_telemetry_cache::QueueFlusherService>(
        shared.executor, *shared.queue, std::move(request), std::move(config));
}

// --- disk-retention: old transcripts, recordings and firewall snapshots ---------------------
// Runs until the process ends (its token is never cancelled).
class DiskRetentionService final : public DaemonService {
  public:
    using DaemonService::DaemonService;
    asio::awaitable<StartResult> start() override {
        disk_retention::RetentionPaths paths;
        paths.root = settings().paths.transcripts_dir;
        paths.firewall_snapshot_dir = settings().paths.firewall_snapshot_dir;
        task_ = rmm_base::disk_retention::spawn_sweeper(
            executor(), disk_retention::pending_owner_rules(paths), {}, token_);
        log::info(kTarget, "", {{"event", "daemon.disk_retention_spawned"}});
        co_return StartResult{};
    }

  private:
    rt::CancellationToken token_;
    rt::TaskHandle<void> task_;
};

// --- script-executor: the script poll loop, nudged by cmd_poll_scripts -------------------------
std::unique_ptr<rmm_agent_api::Service> make_script_executor(
    const DaemonShared& s, const std::shared_ptr<rmm_scripts::service::PollNudge>& nudge) {
    rmm_scripts::service::ScriptServiceConfig config;
    auto policy = load_policy_for_scripts(s.settings->paths.policy_file);
    if (policy) {
        config.policy = policy->policy;
    } else {
        config.policy = tl::unexpected(policy.error().to_string());
    }
    config.api_url = s.settings->api_url;
    rmm_scripts::service::TokenSource tokens;
    if (s.token_provider)
        tokens = [adapter = rmm_commandws::jwt::JwtTokenProviderAdapter(s.token_provider)] {
            return adapter.get_token();
        };
    config.token_provider = rmm_scripts::service::token_provider_over(std::move(tokens));
    if (auto inbox = s.command_ws)
        config.command_ws_request = [inbox](std::string method, nlohmann::json data,
                                            std::chrono::milliseconds bound) {
            return rmm_commandws::request_best_effort(inbox, std::move(method), std::move(data),
                                                      bound);
        };
    config.agent_id = effective_agent_id(s.settings->identity, s.settings->env_agent_id);
    config.nudge = nudge;
    config.stop = s.script_stop;
    config.transcripts_dir = (s.settings->paths.transcripts_dir / "scripts").string();
    return std::make_unique<rmm_scripts::service::ScriptExecutorService>(s.executor,
                                                                         std::move(config));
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

std::unique_ptr<rmm_agent_api::Service> make_synthetic_checks(const DaemonShared& shared) {
    const AgentSettings& settings = *shared.settings;
    auto agent_id = effective_agent_id(settings.identity, settings.env_agent_id);
    if (!agent_id) {
        log::info(kTarget, "", {{"event", "synthetic.disabled.no_agent_id"}});
        return nullptr;
    }
    std::shared_ptr<rmm_commandws::JwtProvider> provider = shared.token_provider;
    if (!provider) provider = std::make_shared<rmm_commandws::NullJwtProvider>();
    auto client = rmm_synthetic::api::ConfigClient::create(
        settings.api_url, std::make_shared<SyntheticTokens>(std::move(provider)));
    if (!client) {
        log::warn(kTarget, "",
                  {{"event", "synthetic.client.init_err"}, {"error", client.error().to_string()}});
        return nullptr;
    }
    auto service = std::make_unique<rmm_synthetic::loops::SyntheticService>(
        shared.executor, std::move(*client), std::move(*agent_id), shared.synthetic_state,
        shared.script_stop);
    log::info(kTarget, "", {{"event", "daemon.synthetic_spawned"}});
    return service;
}

// --- compliance scans: lynis installed with the host's package-manager rules ---------------
rmm_compliance::scan::ComplianceConfig compliance_config(const std::shared_ptr<DaemonShared>& s) {
    namespace pm = rmm_patching::pkgmgr;
    rmm_compliance::scan::ComplianceConfig c;
    c.install.rules.parse_os_release_ids = [](std::string_view t) {
        return pm::parse_os_release_ids(t);
    };
    c.install.rules.decide_kind = [](std::string_view id, std::string_view like, bool apt, bool dnf,
                                     bool zypper) {
        switch (pm::decide_kind(id, like, apt, dnf, zypper)) {
            case pm::PackageManagerKind::Apt:
                return rmm_compliance::install::PmKind::Apt;
            case pm::PackageManagerKind::Dnf:
                return rmm_compliance::install::PmKind::Dnf;
            case pm::PackageManagerKind::Zypper:
                break;
        }
        return rmm_compliance::install::PmKind::Zypper;
    };
    c.publisher = [weak = std::weak_ptr<DaemonShared>(s)] {
        auto shared = weak.lock();
        return shared ? shared->publisher : nullptr;
    };
    return c;
}

}  // namespace

DaemonWiring wire_daemon(std::shared_ptr<const AgentSettings> settings, const rt::Executor& ex) {
    auto shared = std::make_shared<DaemonShared>();
    shared->settings = std::move(settings);
    shared->executor = ex;

    DaemonWiring w;
    w.shared = shared;
    // The command handlers of this build's components, for the link's command plane.
    rmm_commands::register_agent_control(shared->handlers, {});
    rmm_self_update::register_update_handler(
        shared->handlers, {.running_version = shared->settings->version,
                           .gate = rmm_self_update::auto_update::make_update_gate(
                               ex, auto_update_config(*shared->settings))});
    rmm_commands::register_config_push(
        shared->handlers,
        {rmm_nats_transport::relay_url::config_push_section(shared->settings->paths.relay_url_file),
         rmm_patching::policy_push_section(shared->settings->paths.patch_policy_file)});
    auto script_nudge = std::make_shared<rmm_scripts::service::PollNudge>();
    rmm_scripts::service::register_handlers(shared->handlers, script_nudge);
    rmm_services_linux::HostAdminConfig host_admin_config;
    host_admin_config.files.drives = [] {
        return rmm_platform_linux::host_lookups::mounted_disks(rmm_platform_linux::HostContext{});
    };
    auto host_admin =
        rmm_services_linux::register_handlers(shared->handlers, std::move(host_admin_config));
    shared->systemd_connect = [host_admin, ex] { return host_admin->connect_systemd(ex); };
    rmm_patching::register_handlers(
        shared->handlers, {.policy_file = shared->settings->paths.patch_policy_file, .engine = {}});

    rmm_backup::BackupConfig backup_config;
    backup_config.publisher = [s = std::weak_ptr<DaemonShared>(shared)] {
        auto locked = s.lock();
        return locked ? locked->publisher : nullptr;
    };
    backup_config.paths.state_dir = shared->settings->paths.state_dir / "state";
    backup_config.paths.cache_dir = shared->settings->paths.state_dir / "cache" / "restic";
    auto backup = rmm_backup::register_handlers(shared->handlers, std::move(backup_config), ex);
    rmm_compliance::scan::register_handlers(shared->handlers, compliance_config(shared));
    rmm_diagnostic::dispatch::register_handlers(
        shared->handlers,
        {.relay_url = [url = shared->settings->nats_url]() -> std::optional<std::string> {
             return url;
         },
         .output_dir = std::nullopt,
         .upload_deps = {}});

    // Events of the live log tails and terminals go out on the link's publisher.
    const auto link_publisher = [s = std::weak_ptr<DaemonShared>(shared)] {
        auto locked = s.lock();
        return locked ? locked->publisher : nullptr;
    };
    rmm_journal_tail::JournalTailConfig journal_tail_config;
    journal_tail_config.publisher = link_publisher;
    journal_tail_config.sources = {
        .allowlist_path = rmm_platform_linux::log_sources::resolve_allowlist_path,
        .allowlist_label = rmm_platform_linux::log_sources::allowlist_label,
        .valid_container_ref = rmm_platform_linux::log_sources::is_valid_container_ref,
        .container_running = [host = rmm_platform_linux::HostContext{}](std::string_view ref) {
            return rmm_platform_linux::host_lookups::container_running(host, ref);
        }};
    (void)rmm_journal_tail::register_handlers(shared->handlers, std::move(journal_tail_config));

    // Terminals: one registry of ten sessions.
    rmm_pty::commands::TerminalDispatchConfig terminals;
    terminals.transcripts_root = shared->settings->paths.transcripts_dir;
    terminals.cgroup_root = shared->settings->paths.cgroup_root;
    terminals.manager = rmm_pty::manager::SessionManager::make(10);
    terminals.policy = terminal_policy(*shared->settings);
    terminals.publisher = link_publisher;
    rmm_pty::commands::register_handlers(shared->handlers, std::move(terminals));

    // The firewall: its commands, the extended heartbeat's listing, the sessions' keeper.
    auto firewall = rmm_firewall::make_firewall_feature(
        ex, {.snapshot_dir = shared->settings->paths.firewall_snapshot_dir, .runner = nullptr});
    rmm_firewall::register_handlers(shared->handlers, firewall.dispatch);
    shared->heartbeat_collectors.add(rmm_firewall::firewall_heartbeat_row());

    // The stop sequence's turns (see wiring.hpp).
    enum Turn : int {
        kTelemetryLoop = 1,
        kPatchScan,
        kQueueFlusher,
        kCommandWebsocket,
        kAlerts,
        kPostUpdateWatchdog,
    };
    const auto never = StopPlan::never();
    const auto alongside = StopPlan::alongside();
    auto deferred = [&w](std::string_view name, auto make, std::chrono::milliseconds grace,
                         StopPlan stop) {
        const std::shared_ptr<DaemonShared> s = w.shared;
        w.services.push_back(ServiceEntry{
            std::make_unique<Deferred>(name, [s, make] { return make(*s); }), grace, stop});
    };
    // The detached second clean-up runs on until the process ends.
    deferred(
        "package-cleanup",
        [](const DaemonShared& s) -> std::unique_ptr<rmm_agent_api::Service> {
            return std::make_unique<rmm_self_update::DuplicateCleanupService>(
                s.executor, rmm_self_update::CleanupOptions{.running_version = s.settings->version,
                                                            .delay = std::chrono::seconds(90),
                                                            .collapse = {}});
        },
        0ms, never);
    w.services.push_back(
        ServiceEntry{std::make_unique<ConfigurationService>("configuration", shared), 0ms, never});
    // The supervisor is aborted, not waited for.
    w.services.push_back(
        ServiceEntry{std::make_unique<PostUpdateWatchdogService>("post-update-watchdog", shared),
                     0ms, StopPlan::in_turn(kPostUpdateWatchdog)});
    // The store itself is released by the daemon after STOPPING=1.
    w.services.push_back(
        ServiceEntry{std::make_unique<rmm_credentials::CredentialStoreService>(
                         rmm_credentials::CredentialStoreConfig{
                             .config_dir = shared->settings->config_dir, .store_options = {}},
                         [shared](std::unique_ptr<rmm_credentials::trait_::CredentialStore> store) {
                             shared->store = std::move(store);
                         }),
                     0ms, never});
    deferred("telemetry-queue", make_telemetry_queue, 0ms, never);
    // The metric-sample drain is aborted, not waited for.
    deferred("alerts", make_alerts, 0ms, StopPlan::in_turn(kAlerts));
    w.services.push_back(
        ServiceEntry{std::make_unique<Step>("link-token", shared, choose_link_token), 0ms, never});
    deferred("command-websocket", make_command_websocket, 5s, StopPlan::in_turn(kCommandWebsocket));
    // Sessions persisted by an earlier run are restored before the link comes up.
    deferred(
        "firewall-sessions",
        [dispatch = firewall.dispatch](const DaemonShared&) {
            return rmm_firewall::make_session_restore_service(dispatch);
        },
        0ms, never);
    // Only the link's watchers are stopped.
    w.services.push_back(
        ServiceEntry{std::make_unique<NatsLinkService>("nats-link", shared), 2s, alongside});
    deferred(
        "firewall-revert-forwarder",
        [notices = firewall.notices](const DaemonShared& s) {
            const LoopIds ids = loop_ids(s);
            return rmm_firewall::make_revert_forwarder(
                s.executor, notices, s.publisher,
                rmm_agent_api::Subjects{ids.tenant_id, ids.agent_id});
        },
        2s, alongside);
    w.services.push_back(
        ServiceEntry{std::make_unique<TelemetryLoopService>("telemetry-loop", shared), 2s,
                     StopPlan::in_turn(kTelemetryLoop)});
    w.services.push_back(ServiceEntry{std::make_unique<PatchScanLoopService>("patch-scan", shared),
                                      2s, StopPlan::in_turn(kPatchScan)});
    deferred("queue-flusher", make_queue_flusher,
             rmm_telemetry_cache::kFlusherStopGrace + rmm_telemetry_cache::kRetentionStopGrace,
             StopPlan::in_turn(kQueueFlusher));
    w.services.push_back(
        ServiceEntry{std::make_unique<DiskRetentionService>("disk-retention", shared), 0ms, never});
    // The script poll loop and the synthetic-check loops end through the script token.
    deferred(
        "script-executor",
        [script_nudge](const DaemonShared& s) { return make_script_executor(s, script_nudge); },
        0ms, never);
    deferred("synthetic-checks", make_synthetic_checks, 0ms, never);
    // Every backup run is stopped (its restic told to end) within 12 s.
    w.services.push_back(ServiceEntry{std::move(backup), 12s, alongside});
    return w;
}

}  // namespace veltrane_agent_server::cli::daemon
