#include "rmm_patching/patch_scan.hpp"

#include <algorithm>
#include <cstdint>

#include <boost/asio/this_coro.hpp>

#include <rmm_base/log.hpp>
#include <rmm_base/rt/blocking_job.hpp>
#include <rmm_base/rt/select.hpp>
#include <rmm_base/rt/timer.hpp>
#include <rmm_protocol/agent_event.hpp>

namespace rmm_patching::patch_scan {
namespace {

namespace rt = rmm_base::rt;
namespace log = rmm_base::log;
constexpr std::string_view kTarget = "veltrane_agent_server::cli::patch_collector";

// Race branch: the ticker's next tick.
boost::asio::awaitable<void> next_tick(rt::Interval& ticker) {
    (void)co_await ticker.tick();
}

}  // namespace

std::chrono::seconds interval_from_text(const std::optional<std::string>& text) {
    if (!text) return kDefaultInterval;
    std::string_view digits = *text;
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty()) return kDefaultInterval;
    std::uint64_t value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return kDefaultInterval;
        const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
        if (value > (UINT64_MAX - d) / 10) return kDefaultInterval;
        value = value * 10 + d;
    }
    if (value < static_cast<std::uint64_t>(kMinInterval.count())) {
        log::warn(kTarget, "VELTRANE_PATCH_SCAN_INTERVAL_S < 60; ignoring (using default 24h)",
                  {{"event", "patch_collector.interval_too_low"}, {"requested_s", value}});
        return kDefaultInterval;
    }
    // Far beyond any useful period; kept within what the clock can represent.
    constexpr std::uint64_t kLargest = 100ULL * 365 * 86400;
    return std::chrono::seconds(static_cast<std::int64_t>(std::min(value, kLargest)));
}

boost::asio::awaitable<tl::expected<ScanSummary, std::string>> scan_once(
    const rmm_agent_api::LinkPublisher& link, pkgmgr::EngineFactory engine) {
    using Result = tl::expected<ScanSummary, std::string>;
    auto make_job = [engine = std::move(engine)] {
        return std::shared_ptr<pkgmgr::LinuxPackageManager>(pkgmgr::engine_from(engine));
    };
    auto make_op = rt::run_blocking_job(make_job);
    auto made = co_await std::move(make_op);
    if (!made) co_return Result(tl::unexpect, "patches.scan_available: " + made.error());
    std::shared_ptr<pkgmgr::LinuxPackageManager> mgr = std::move(*made);
    auto list_job = [mgr] { return mgr->scan_available(); };
    auto list_op = rt::run_blocking_job(list_job);
    auto listed = co_await std::move(list_op);
    if (!listed) co_return Result(tl::unexpect, "patches.scan_available: " + listed.error());
    if (!*listed)
        co_return Result(tl::unexpect, "patches.scan_available: " + listed->error().to_string());
    auto reboot_job = [mgr] { return mgr->pending_reboot(); };
    auto reboot_op = rt::run_blocking_job(reboot_job);
    auto reboot = co_await std::move(reboot_op);
    const bool pending = reboot && *reboot && **reboot;

    rmm_protocol::AgentEvent event = link.envelope();
    rmm_protocol::PatchScanReport report;
    report.scanned_at = event.timestamp;
    report.reboot_required = pending;
    report.auto_update_managed = false;
    for (const auto& p : **listed) {
        rmm_protocol::PatchInfo info;
        info.name = p.name;
        info.title = p.title;
        info.severity = 4 - static_cast<std::int32_t>(p.severity);
        info.size_bytes = p.size_bytes;
        info.status = "available";
        info.reboot_required = p.reboot_required;
        report.available.push_back(std::move(info));
    }
    const std::size_t count = report.available.size();
    rmm_protocol::PatchReportEvent payload;
    payload.kind = 1;
    payload.report = std::move(report);
    event.event = std::move(payload);
    auto pub_op = link.publish_event("patch_report", event);
    auto published = co_await std::move(pub_op);
    if (!published)
        co_return Result(tl::unexpect, "patch_report publish: " + published.error().to_string());
    log::info("veltrane_agent_server::patch_scan::linux_impl", "",
              {{"event", "patch_scan.emit_ok"},
               {"patch_count", static_cast<std::uint64_t>(count)},
               {"pending_reboot", pending}});
    co_return ScanSummary{count, pending};
}

namespace {
boost::asio::awaitable<tl::expected<void, std::string>> scan_for_loop(
    std::shared_ptr<const rmm_agent_api::LinkPublisher> link, pkgmgr::EngineFactory engine) {
    auto op = scan_once(*link, std::move(engine));
    auto r = co_await std::move(op);
    if (!r) co_return tl::expected<void, std::string>(tl::unexpect, r.error());
    co_return tl::expected<void, std::string>{};
}
}  // namespace

ScanOnceFn build_scan_once(std::shared_ptr<const rmm_agent_api::LinkPublisher> link,
                           pkgmgr::EngineFactory engine) {
    return [link = std::move(link), engine = std::move(engine)] {
        return scan_for_loop(link, engine);
    };
}

boost::asio::awaitable<void> run_patch_scan(PatchScanConfig config, rt::CancellationToken cancel) {
    if (!config.scan_once) {
        log::warn(kTarget,
                  "NATS client unavailable; patch_report publish disabled — collector exiting",
                  {{"event", "patch_collector.no_nats"}});
        co_return;
    }
    log::info(kTarget, "rmm-patching collector running (Linux apt, NATS transport)",
              {{"event", "patch_collector.spawned"},
               {"interval_s",
                static_cast<std::int64_t>(
                    std::chrono::duration_cast<std::chrono::seconds>(config.interval).count())},
               {"seed_delay_s",
                static_cast<std::int64_t>(
                    std::chrono::duration_cast<std::chrono::seconds>(config.seed_delay).count())}});
    auto seed = rt::sleep_or_cancelled(config.seed_delay, cancel);
    (void)co_await std::move(seed);
    if (cancel.is_cancelled()) {
        log::info(kTarget, "", {{"event", "patch_collector.cancelled_during_seed"}});
        co_return;
    }
    auto first = co_await (*config.scan_once)();
    if (!first)
        log::warn(kTarget, "first patch scan cycle failed; will retry on next tick",
                  {{"event", "patch_collector.cycle_err"}, {"error", first.error()}});
    const auto ex = co_await boost::asio::this_coro::executor;
    rt::Interval ticker(ex, config.interval, rt::MissedTickBehavior::Delay);
    co_await ticker.tick();  // immediate: the next one is due one interval after the first scan
    for (;;) {
        if (cancel.is_cancelled()) break;
        auto race = rt::first_of(rt::wait_cancelled(cancel), next_tick(ticker));
        const std::size_t which = co_await std::move(race);
        if (which == 0 || cancel.is_cancelled()) break;
        auto r = co_await (*config.scan_once)();
        if (!r)
            log::warn(kTarget, "patch scan cycle failed; will retry on next tick",
                      {{"event", "patch_collector.cycle_err"}, {"error", r.error()}});
    }
    log::info(kTarget, "", {{"event", "patch_collector.cancelled"}});
}

PatchScanService::PatchScanService(rt::Executor ex, PatchScanConfig config)
    : ex_(std::move(ex)), config_(std::move(config)) {}

boost::asio::awaitable<tl::expected<void, std::string>> PatchScanService::start() {
    if (config_) {
        auto body = run_patch_scan(std::move(*config_), cancel_);
        config_.reset();
        task_ = rt::spawn(ex_, std::move(body));
    }
    co_return tl::expected<void, std::string>{};
}

boost::asio::awaitable<void> PatchScanService::stop(std::chrono::milliseconds grace) {
    cancel_.cancel();
    auto join = task_.join_for(grace);
    (void)co_await std::move(join);
}

}  // namespace rmm_patching::patch_scan
