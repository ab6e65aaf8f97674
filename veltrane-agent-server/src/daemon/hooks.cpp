#include "veltrane_agent_server/daemon/hooks.hpp"

#include <rmm_base/log.hpp>
#include <rmm_nats_transport/relay_url.hpp>
#include "veltrane_agent_server/build_info.hpp"
#include "veltrane_agent_server/watchdog/supervisor.hpp"
#include <rmm_base/text.hpp>

namespace veltrane_agent_server::cli::daemon::hooks {
namespace {

constexpr std::string_view kTarget = "veltrane_agent_server::cli::daemon";

void pending(std::string_view subsystem) {
    rmm_base::log::debug(kTarget, "", {{"event", "daemon.hook.pending"}, {"subsystem", subsystem}});
}

}  // namespace

boost::asio::awaitable<void> duplicate_package_cleanup_once() {
    pending("duplicate_package_cleanup");
    co_return;
}

void spawn_delayed_duplicate_cleanup(const rmm_base::rt::Executor&) { pending("duplicate_package_cleanup_delayed"); }

boost::asio::awaitable<std::optional<ArmedWatchdog>> init_watchdog(const rmm_base::rt::Executor& ex) {
    watchdog::WatchdogOptions options;
    options.running_version = build_info::kVersion;
    watchdog::WatchdogStart start = watchdog::init_watchdog(ex, options);
    std::optional<ArmedWatchdog> armed;
    if (start.handle) {
        auto handle = std::make_shared<std::optional<watchdog::supervisor::SupervisorHandle>>(std::move(start.handle));
        const auto notifier = (*handle)->notifier();
        armed = ArmedWatchdog{[notifier] { notifier.signal_healthy(); },
                              [handle] {
                                  if (*handle) {
                                      std::move(**handle).abort();
                                      handle->reset();
                                  }
                              }};
    }
    co_return armed;
}

std::optional<CommandWsHandle> start_command_websocket(const rmm_base::rt::Executor&, const CommandWsSettings&,
                                                       std::shared_ptr<JwtProvider>, WatchdogBridgeDispatcher) {
    pending("command_websocket");
    return std::nullopt;
}

tl::expected<std::shared_ptr<JwtProvider>, std::string> build_http_jwt_provider(const std::string&,
                                                                                const std::string&) {
    pending("http_jwt_provider");
    return tl::unexpected(std::string("the refreshing token provider is not part of this build"));
}

std::optional<std::string> read_relay_url_file() { return rmm_nats_transport::relay_url::read_relay_url_file(); }

std::string resolve_nats_relay_url(const std::optional<std::string>& env_url,
                                   const std::optional<std::string>& file_url) {
    return rmm_nats_transport::relay_url::resolve_nats_relay_url(env_url, file_url);
}

boost::asio::awaitable<tl::expected<NatsPipeline, std::string>> bring_up_nats_pipeline(NatsSettings) {
    pending("nats_pipeline");
    tl::expected<NatsPipeline, std::string> r(tl::unexpected(std::string("the NATS pipeline is not part of this build")));
    co_return r;
}

rmm_base::rt::TaskHandle<void> spawn_telemetry_loop(const rmm_base::rt::Executor&, std::optional<std::string>,
                                                    std::optional<std::string>, std::string,
                                                    std::optional<std::string>, rmm_base::rt::CancellationToken) {
    pending("telemetry_loop");
    return {};
}

rmm_base::rt::TaskHandle<void> spawn_patch_scan_loop(const rmm_base::rt::Executor&, std::string, std::string,
                                                     rmm_base::rt::CancellationToken) {
    pending("patch_scan_loop");
    return {};
}

std::optional<FlusherHooks> spawn_flusher(const rmm_base::rt::Executor&, std::uint64_t, std::uint64_t,
                                          std::uint64_t) {
    pending("queue_flusher");
    return std::nullopt;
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
