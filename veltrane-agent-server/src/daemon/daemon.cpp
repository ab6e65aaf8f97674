// The daemon: start-up in a fixed order, READY=1, the watchdog pet, then the wait for
// SIGTERM / SIGINT and the ordered shutdown with bounded waits.
#include "veltrane_agent_server/cli/daemon.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>

#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <rmm_alerts/engine.hpp>
#include <rmm_base/io_error.hpp>
#include <rmm_base/log.hpp>
#include <rmm_base/rt.hpp>
#include <rmm_base/text.hpp>
#include <rmm_credentials/init.hpp>
#include <rmm_telemetry_cache/queue.hpp>
#include <rmm_telemetry_cache/retention.hpp>

#include "veltrane_agent_server/alert_feeding.hpp"
#include "veltrane_agent_server/build_info.hpp"
#include "veltrane_agent_server/command_signing_mode.hpp"
#include "veltrane_agent_server/config.hpp"
#include "veltrane_agent_server/daemon/alerts_bootstrap.hpp"
#include "veltrane_agent_server/daemon/hooks.hpp"
#include "veltrane_agent_server/daemon/inputs.hpp"
#include "veltrane_agent_server/daemon/pet.hpp"
#include "veltrane_agent_server/disk_retention.hpp"
#include "veltrane_agent_server/settings.hpp"
#include "veltrane_agent_server/token_providers.hpp"
#include "veltrane_agent_server/watchdog_bridge.hpp"

namespace veltrane_agent_server::cli::daemon {
namespace {

namespace asio = boost::asio;
namespace rt = rmm_base::rt;
namespace log = rmm_base::log;
using namespace std::chrono_literals;

constexpr std::string_view kTarget = "veltrane_agent_server::cli::daemon";
bool world_writable_dir(const std::filesystem::path& dir) {
    struct stat st {};
    const std::filesystem::path d = dir.empty() ? std::filesystem::path(".") : dir;
    return ::stat(d.c_str(), &st) == 0 && (st.st_mode & S_IWOTH) != 0;
}

}  // namespace

asio::awaitable<AppResult> run(std::optional<std::string> config_arg) {
    auto ex = co_await asio::this_coro::executor;
    SettingsSources sources;
    sources.config_arg = std::move(config_arg);
    const AgentSettings settings = load_settings(sources);
    const std::string& version = settings.version;

    // 1. Configuration directory.
    const std::filesystem::path& config_dir = settings.config_dir;
    log::info(kTarget, "veltrane-agent-server daemon starting", {{"event", "daemon.start"}, {"config_dir", config_dir}});

    // 2. Duplicate agent-package clean-up, now and once more later.
    co_await hooks::duplicate_package_cleanup_once();
    hooks::spawn_delayed_duplicate_cleanup(ex);

    // 3. Configuration.
    config::report_config_load(settings.config_load);
    const config::AgentConfig& cfg = settings.config();
    const auto& tel = cfg.telemetry;
    log::info(kTarget, "",
              {{"event", "daemon.config_loaded"},
               {"log_level", cfg.log_level},
               {"flush_interval_s", tel.flush_interval_seconds},
               {"retention_days", tel.cache_retention_days},
               {"cache_path", tel.cache_path}});

    // 4. Post-update watchdog.
    std::optional<hooks::ArmedWatchdog> watchdog = co_await hooks::init_watchdog(ex);
    std::function<void()> signal_healthy = watchdog ? watchdog->signal_healthy : std::function<void()>{};

    // 5. Credential store.
    std::unique_ptr<rmm_credentials::trait_::CredentialStore> store;
    {
        auto init = rmm_credentials::init::init_default(config_dir);
        if (init) {
            store = std::move(*init);
            log::info(kTarget, "credential backend online",
                      {{"event", "daemon.credentials_ready"},
                       {"store", rmm_credentials::types::to_text(store->kind())}});
            auto token = store->load("bootstrap_token");
            if (token) {
                log::info(kTarget, "bootstrap token loaded (value redacted)",
                          {{"event", "daemon.bootstrap_token_present"},
                           {"len_bytes", static_cast<std::uint64_t>(token->expose().size())}});
            } else {
                log::warn(kTarget, "no bootstrap token yet \u2014 run `veltrane-agent-server enroll`",
                          {{"event", "daemon.bootstrap_missing"}, {"reason", token.error().to_string()}});
            }
            // The loaded secret is wiped when `token` goes out of scope.
        } else {
            log::error(kTarget, "credential backend init failed; daemon will run in degraded mode",
                       {{"event", "daemon.credentials_failed"}, {"reason", init.error().to_string()}});
        }
    }

    // 6. Telemetry queue (fatal on failure).
    const std::filesystem::path cache_path = tel.cache_path;
    const std::filesystem::path cache_dir = cache_path.parent_path();
    if (!cache_dir.empty()) {
        std::error_code ec;
        std::filesystem::create_directories(cache_dir, ec);
        if (ec) {
            AppResult r(tl::unexpected(AppError(rmm_base::io_error_text(ec.value()))
                                           .context("create cache dir " + cache_dir.string())));
            co_return r;
        }
    }
    rmm_telemetry_cache::queue::OpenOptions open_options;
    // A queue file in a directory anyone can write to (the development fallback in the
    // temporary directory) must not be a link or someone else's file.
    open_options.no_follow = true;
    if (world_writable_dir(cache_dir)) open_options.required_owner = ::geteuid();
    auto open_job = [&cache_path, &open_options] { return rmm_telemetry_cache::Queue::open(cache_path, open_options); };
    auto opened = co_await rt::spawn_blocking(open_job);
    if (!opened) {
        AppResult r(tl::unexpected(AppError(opened.error().to_string()).context("open queue at " + cache_path.string())));
        co_return r;
    }
    rmm_telemetry_cache::Queue queue = std::move(*opened);
    {
        auto depth_job = [&queue] { return queue.depth(); };
        auto depth = co_await rt::spawn_blocking(depth_job);
        log::info(kTarget, "",
                  {{"event", "daemon.queue_open"}, {"path", cache_path}, {"depth", depth.value_or(0)}});
    }

    // 7. Alert engine with the bootstrap rules.
    rmm_alerts::SharedEngine engine = rmm_alerts::engine::make_shared_engine(queue);
    load_alerts_bootstrap(engine, settings.alerts_policy);

    // 8. Metric-sample path: channel, sink and drain.
    alert_feeding::AlertFeeding feeding = alert_feeding::start_alert_feeding(ex, engine);

    // 9. Optional test sample.
    alert_feeding::start_alerts_test_sample(ex, feeding.sink);

    // 10. Command-websocket URL and the token provider.
    const std::string& ws_url = settings.command_ws_url;
    std::function<std::optional<std::string>()> stored_token;
    if (store) {
        stored_token = [&store]() -> std::optional<std::string> {
            if (auto stored = store->load("bootstrap_token")) return std::string(stored->expose());
            return std::nullopt;
        };
    }
    std::string bearer_token = bearer_token_from(settings.bootstrap_token, stored_token);
    std::shared_ptr<JwtProvider> provider;
    if (bearer_token.empty()) {
        log::warn(kTarget,
                  "VELTRANE_BOOTSTRAP_TOKEN not set and no credential in store \u2014 agent cannot authenticate. "
                  "Run `veltrane-agent-server enroll` first.",
                  {{"event", "daemon.no_bootstrap_token"}});
        provider = std::make_shared<NullJwtProvider>();
    } else if (settings.refresh_url) {
        auto built = hooks::build_http_jwt_provider(*settings.refresh_url, bearer_token);
        if (!built) {
            AppResult r(tl::unexpected(AppError(built.error()).context("construct HttpJwtProvider")));
            co_return r;
        }
        provider = std::move(*built);
    } else {
        log::info(kTarget, "using bootstrap_token as JWT (30-day validity; set VELTRANE_REFRESH_URL to enable refresh)",
                  {{"event", "daemon.jwt_static"}});
        provider = std::make_shared<StaticJwtProvider>(bearer_token);
    }

    // 11. Compression of the command websocket.
    const bool deflate = settings.command_ws_deflate;

    // 12. NATS relay URL.
    const std::string& nats_url = settings.nats_url;

    // 13-18. Command websocket: settings, heartbeat content, terminal wiring, self-update
    // state, dispatchers (watchdog bridge first), client.
    hooks::CommandWsSettings ws_settings;
    ws_settings.url = ws_url;
    ws_settings.max_backoff_ms = 300000;
    ws_settings.compression = deflate;
    ws_settings.agent_version = version;
    ws_settings.capabilities = agent_capabilities();
    auto terminal_policy = load_policy_for_scripts(settings.paths.policy_file);
    if (!terminal_policy) {
        log::warn(kTarget, "", {{"event", "pty.policy.load.err"}, {"error", terminal_policy.error().to_string()}});
        terminal_policy = PolicyDocument{default_policy_yaml(), true};
    }
    std::optional<hooks::CommandWsHandle> ws =
        hooks::start_command_websocket(ex, ws_settings, provider, std::make_shared<WatchdogBridgeDispatcher>(signal_healthy));

    // 19. Script-poll nudge and NATS progress counter.
    auto nudge = std::make_shared<rt::Notify>();
    auto progress = std::make_shared<std::atomic<std::uint64_t>>(0);

    // 20-21. NATS decision and bring-up.
    const std::string& http_base = settings.http_base;
    std::optional<hooks::NatsPipeline> nats;
    // The identity is read once; every later step uses this copy.
    const std::optional<DaemonIdentity>& identity = settings.identity;
    {
        const char* skip = nullptr;
        if (!identity) {
            skip = "identity.json missing or incomplete; run `enroll` first";
        } else if (bearer_token.empty()) {
            skip = "bootstrap_token unavailable";
        } else if (!identity->tenant_id) {
            skip = "identity.json missing tenant_id; run `enroll` first";
        }
        if (skip != nullptr) {
            log::warn(kTarget, "", {{"event", "daemon.nats.skipped"}, {"reason", skip}});
        } else {
            const bool enforce = settings.command_signing_enforced;
            if (identity->signing_key_id) {
                log::info(kTarget, "",
                          {{"event", "daemon.cmd_signing.pinned"},
                           {"key_id", *identity->signing_key_id},
                           {"enforce", enforce}});
            }
            if (identity->signing_public_key && !enforce) {
                log::warn(kTarget,
                          "command signing is not enforced: commands without a valid signature will be executed",
                          {{"event", "daemon.cmd_signing.not_enforced"}});
            }
            hooks::NatsSettings nats_settings;
            nats_settings.relay_url = nats_url;
            nats_settings.creds_path = settings.nats_creds_path;
            nats_settings.http_base = http_base;
            nats_settings.identity = *identity;
            nats_settings.enforce = enforce;
            nats_settings.bearer_token = bearer_token;
            nats_settings.agent_version = version;
            nats_settings.capabilities = agent_capabilities();
            nats_settings.signal_healthy = signal_healthy;
            if (watchdog) nats_settings.signal_error = watchdog->signal_error;
            nats_settings.script_poll_nudge = nudge;
            nats_settings.progress = progress;
            auto up = co_await hooks::bring_up_nats_pipeline(std::move(nats_settings));
            if (up) {
                log::info(kTarget, "", {{"event", "daemon.nats.up"}});
                nats = std::move(*up);
            } else {
                log::warn(kTarget, "NATS pipeline failed to start; WS path unaffected",
                          {{"event", "daemon.nats.bring_up_failed"}, {"error", up.error()}});
            }
        }
    }

    // 22. Telemetry loop.
    rt::CancellationToken telemetry_token;
    rt::TaskHandle<void> telemetry_task;
    std::optional<std::string> agent_id_for_loops, tenant_id_for_loops;
    if (nats && identity) {
        agent_id_for_loops = identity->agent_id;
        tenant_id_for_loops = identity->tenant_id;
    }
    telemetry_task = hooks::spawn_telemetry_loop(
        ex, nats, agent_id_for_loops, tenant_id_for_loops, http_base,
        bearer_token.empty() ? std::nullopt : std::optional<std::string>(bearer_token), telemetry_token);

    // 23. Patch-scan loop.
    rt::CancellationToken patch_token;
    rt::TaskHandle<void> patch_task = hooks::spawn_patch_scan_loop(
        ex, nats, agent_id_for_loops.value_or(""), tenant_id_for_loops.value_or(""), patch_token);

    // 24. Queue flusher.
    std::optional<hooks::FlusherHooks> flusher =
        hooks::spawn_flusher(ex, queue, ws ? ws->inbox : nullptr, tel.batch_size, tel.flush_interval_seconds,
                             tel.request_timeout_seconds);
    if (flusher) {
        log::info(kTarget, "",
                  {{"event", "daemon.flusher_spawned"},
                   {"flush_interval_s", tel.flush_interval_seconds},
                   {"batch_size", tel.batch_size}});
    }

    // 25. Queue retention.
    rmm_telemetry_cache::RetentionConfig retention_config;
    retention_config.retention_days = tel.cache_retention_days;
    retention_config.max_dead_letters = 5000;
    retention_config.interval = std::chrono::hours(1);
    rmm_telemetry_cache::FlusherHandle retention = rmm_telemetry_cache::spawn_retention_task(ex, queue, retention_config);
    log::info(kTarget, "", {{"event", "daemon.retention_spawned"}, {"retention_days", tel.cache_retention_days}});

    // 26. Disk retention (its token is never cancelled).
    rt::CancellationToken disk_retention_token;
    disk_retention::DiskRetentionConfig disk_retention_config;
    disk_retention_config.root = settings.paths.transcripts_dir;
    disk_retention_config.firewall_snapshot_dir = settings.paths.firewall_snapshot_dir;
    disk_retention::spawn_disk_retention(ex, disk_retention_config, disk_retention_token);
    log::info(kTarget, "", {{"event", "daemon.disk_retention_spawned"}});

    // 27. Script executor.
    rt::CancellationToken script_token;
    const auto& env_agent_id = settings.env_agent_id;
    {
        auto policy = load_policy_for_scripts(settings.paths.policy_file);
        if (!policy) {
            log::warn(kTarget, "script executor disabled \u2014 policy unavailable",
                      {{"event", "script.policy.load.err"}, {"error", policy.error().to_string()}});
        } else if (auto api = hooks::build_script_api_client(settings.api_url,
                                                             provider);
                   !api) {
            log::warn(kTarget, "script executor disabled \u2014 ApiClient build failed",
                      {{"event", "script.api.init.err"}, {"error", api.error()}});
        } else if (auto agent_id = effective_agent_id(identity, env_agent_id); !agent_id) {
            log::warn(kTarget,
                      "script executor disabled \u2014 agent_id not found in identity.json or VELTRANE_AGENT_ID; "
                      "run `veltrane-agent-server enroll` first",
                      {{"event", "script.executor.no_agent_id"}});
        } else if (hooks::spawn_script_poll_loop(ex, *policy, *agent_id, nudge, script_token)) {
            log::info(kTarget, "", {{"event", "daemon.script_executor_spawned"}});
        }
    }

    // 28. Synthetic checks.
    if (auto agent_id = effective_agent_id(identity, env_agent_id); !agent_id) {
        log::info(kTarget, "", {{"event", "synthetic.disabled.no_agent_id"}});
    } else if (auto client = hooks::build_synthetic_config_client(
                   settings.api_url, provider);
               !client) {
        log::warn(kTarget, "", {{"event", "synthetic.client.init_err"}, {"error", client.error()}});
    } else if (hooks::spawn_synthetic_loops(ex, *agent_id, script_token)) {
        log::info(kTarget, "", {{"event", "daemon.synthetic_spawned"}});
    }

    // 29. Ready.
    sd_notify_state("READY=1");

    // 30. Watchdog pet, gated on NATS progress when the pipeline exists.
    const bool gate = nats.has_value();
    if (!gate) {
        log::info(kTarget, "",
                  {{"event", "daemon.watchdog.ungated"},
                   {"reason", "nats_pipeline absent (agent not enrolled); petting unconditionally"}});
    }
    rt::TaskHandle<void> pet = rt::spawn(ex, watchdog_pet(progress, gate, PetConfig{}));

    // 31. Signals: SIGTERM, then SIGINT.
    auto signals_owner = std::make_unique<asio::signal_set>(ex);
    asio::signal_set& signals = *signals_owner;
    boost::system::error_code sig_ec;
    signals.add(SIGTERM, sig_ec);
    if (sig_ec) {
        AppResult r(tl::unexpected(AppError(sig_ec.message()).context("install SIGTERM handler")));
        co_return r;
    }
    signals.add(SIGINT, sig_ec);
    if (sig_ec) {
        AppResult r(tl::unexpected(AppError(sig_ec.message()).context("install SIGINT handler")));
        co_return r;
    }
    const int signo = co_await signals.async_wait(asio::use_awaitable);
    // Later signals stay caught by `signals` (queued, never acted on) during the sequence.

    // Shutdown.
    if (signo == SIGTERM) {
        log::info(kTarget, "received SIGTERM; shutting down", {{"event", "daemon.signal"}, {"signal", "SIGTERM"}});
    } else {
        log::info(kTarget, "received SIGINT; shutting down", {{"event", "daemon.signal"}, {"signal", "SIGINT"}});
    }
    log::info(kTarget, "", {{"event", "daemon.shutdown_begin"}});
    script_token.cancel();
    telemetry_token.cancel();
    patch_token.cancel();
    (void)co_await telemetry_task.join_for(2s);
    (void)co_await patch_task.join_for(2s);
    if (flusher) co_await flusher->shutdown(5s);
    co_await retention.shutdown(3s);
    if (ws) co_await ws->shutdown(5s);
    feeding.drain.abort();
    if (watchdog && watchdog->abort) watchdog->abort();
    pet.abort();
    sd_notify_state("STOPPING=1");
    store.reset();
    log::info(kTarget, "daemon exiting cleanly", {{"event", "daemon.exit"}});
    // From here to the exit, further SIGTERM / SIGINT stay without effect: releasing the
    // signal set restores the default actions, which are replaced at once by "ignore".
    signals_owner.reset();
    ::signal(SIGTERM, SIG_IGN);
    ::signal(SIGINT, SIG_IGN);
    AppResult ok;
    co_return ok;
}

}  // namespace veltrane_agent_server::cli::daemon
