// The daemon: settings, the service list started in order, READY=1, the watchdog pet and the
// periodic release of read-only pages, then the wait for SIGTERM / SIGINT and the stop: the
// daemon's tokens cancelled, the services stopped in their turns within their graces (the ones
// alongside beside them), the pet and the release aborted, STOPPING=1, the credential store
// released.
#include "veltrane_agent_server/cli/daemon.hpp"

#include <csignal>

#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <rmm_base/log.hpp>
#include <rmm_base/process.hpp>
#include <rmm_base/resident.hpp>
#include <rmm_base/rt.hpp>
#include <rmm_self_update/cleanup_service.hpp>

#include "veltrane_agent_server/daemon/pet.hpp"
#include "veltrane_agent_server/daemon/runner.hpp"
#include "veltrane_agent_server/daemon/wiring.hpp"
#include "veltrane_agent_server/settings.hpp"

namespace veltrane_agent_server::cli::daemon {
namespace {

namespace asio = boost::asio;
namespace rt = rmm_base::rt;
namespace log = rmm_base::log;

constexpr std::string_view kTarget = "veltrane_agent_server::cli::daemon";
// The list's name of the clean-up the daemon runs itself, and the wait before its second run.
constexpr std::string_view kPackageCleanupService = "package-cleanup";
constexpr std::chrono::seconds kPackageCleanupDelay{90};

// Much of what start-up and the rare commands run (and the constants they read) is not used
// again for hours. A few seconds after READY, once start-up's first round (the link's first
// heartbeats and the inventory) is out, and then each minute, the read-only pages of the
// daemon's code and libraries are given back to the kernel; what it keeps using is mapped
// again from the page cache as it runs. The code the idle daemon runs lies in one stretch of
// the binary (hot-code.order), so mapping it again each minute costs a few dozen page faults.
constexpr std::chrono::seconds kFirstRelease{5};
constexpr std::chrono::minutes kReleasePeriod{1};

asio::awaitable<void> release_read_only_pages() {
    auto ex = co_await asio::this_coro::executor;
    co_await rt::sleep(kFirstRelease);
    rt::Interval timer(ex, kReleasePeriod, rt::MissedTickBehavior::Delay);
    for (;;) {
        co_await timer.tick();
        (void)rmm_base::resident::release_read_only_pages();
    }
}

}  // namespace

asio::awaitable<AppResult> run(std::optional<std::string> config_arg, Rewire rewire) {
    auto ex = co_await asio::this_coro::executor;

    // The start is logged before any input is read.
    log::info(kTarget, "veltrane-agent-server daemon starting",
              {{"event", "daemon.start"}, {"config_dir", config_dir_from(config_arg)}});
    SettingsSources sources;
    sources.config_arg = std::move(config_arg);

    // The duplicate-package clean-up runs once, in place, before the inputs are read; it
    // leaves its second run waiting (ended with the process).
    rmm_self_update::DuplicateCleanupService package_cleanup(
        ex, rmm_self_update::CleanupOptions{.running_version = sources.build.version,
                                            .delay = kPackageCleanupDelay,
                                            .collapse = {}});
    {
        auto cleaned = package_cleanup.start();
        (void)co_await std::move(cleaned);
    }

    auto settings = std::make_shared<const AgentSettings>(load_settings(sources));
    DaemonWiring wiring = wire_daemon(settings, ex);
    // The clean-up has had its turn above.
    std::erase_if(wiring.services, [](const ServiceEntry& entry) {
        return entry.service->name() == kPackageCleanupService;
    });
    if (rewire) rewire(wiring);
    const std::shared_ptr<LinkState> link = wiring.link;
    const std::shared_ptr<const rmm_agent_api::AgentContext> context = wiring.context;
    const DaemonStops stops = wiring.stops;
    const StopSignals stop_signals = wiring.stop_signals;
    ServiceRunner runner(std::move(wiring.services));
    {
        auto start = runner.start_all();
        auto started = co_await std::move(start);
        if (!started) {
            AppError error =
                link->start_error ? std::move(*link->start_error) : AppError(started.error().error);
            AppResult r(tl::unexpected(std::move(error)));
            co_return r;
        }
    }

    sd_notify_state("READY=1");
    rt::TaskHandle<void> release = rt::spawn(ex, release_read_only_pages());

    // The watchdog pet, gated on the link's progress when the link is up.
    const bool gate = context->link->get() != nullptr;
    if (!gate) {
        log::info(
            kTarget, "",
            {{"event", "daemon.watchdog.ungated"},
             {"reason", "nats_pipeline absent (agent not enrolled); petting unconditionally"}});
    }
    rt::TaskHandle<void> pet = rt::spawn(ex, watchdog_pet(link->progress, gate, PetConfig{}));

    // Signals: SIGTERM, then SIGINT. A handler that cannot be installed ends the daemon at
    // once, without the stop sequence: what runs ends with the process.
    auto signals_owner = std::make_unique<asio::signal_set>(ex);
    asio::signal_set& signals = *signals_owner;
    std::optional<AppError> signal_error;
    boost::system::error_code sig_ec;
    signals.add(stop_signals.terminate, sig_ec);
    if (sig_ec) {
        signal_error = AppError(sig_ec.message()).context("install SIGTERM handler");
    } else {
        signals.add(stop_signals.interrupt, sig_ec);
        if (sig_ec) signal_error = AppError(sig_ec.message()).context("install SIGINT handler");
    }
    if (signal_error) {
        AppResult r(tl::unexpected(std::move(*signal_error)));
        co_return r;
    }
    const int signo = co_await signals.async_wait(asio::use_awaitable);
    // Later signals stay caught by `signals` (queued, never acted on) during the sequence.

    // Shutdown.
    if (signo == stop_signals.terminate) {
        log::info(kTarget, "received SIGTERM; shutting down",
                  {{"event", "daemon.signal"}, {"signal", "SIGTERM"}});
    } else {
        log::info(kTarget, "received SIGINT; shutting down",
                  {{"event", "daemon.signal"}, {"signal", "SIGINT"}});
    }
    log::info(kTarget, "", {{"event", "daemon.shutdown_begin"}});
    // None of these is waited for but through the services' stops.
    stops.script_stop.cancel();
    stops.telemetry_stop.cancel();
    stops.patch_scan_stop.cancel();
    context->stop.cancel();
    {
        auto stop = runner.stop_all();
        co_await std::move(stop);
    }
    // The programs the stops left running (a collector's or the firewall detection's, whose
    // blocking runs no stop waits for) end now, and none starts from here: none outlives the
    // daemon where no service manager ends them.
    rmm_base::process::stop_children();
    pet.abort();
    release.abort();
    sd_notify_state("STOPPING=1");
    link->store.reset();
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
