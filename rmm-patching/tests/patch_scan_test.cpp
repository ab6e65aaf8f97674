// The patch-scan scheduler: the interval setting, seed delay and interval, failures that
// keep the schedule, cancellation, and the service lifecycle.
#include <gtest/gtest.h>

#include <atomic>

#include <rmm_base/log.hpp>
#include <rmm_base/rt/runtime.hpp>
#include <rmm_base/rt/timer.hpp>

#include "rmm_patching/patch_scan.hpp"

namespace ps = rmm_patching::patch_scan;
namespace rt = rmm_base::rt;
using namespace std::chrono_literals;

TEST(PatchScan, IntervalSettingTable) {
    struct Case {
        std::optional<std::string> text;
        std::int64_t want;
        bool warns;
    } cases[] = {
        {std::nullopt, 86400, false},
        {"59", 86400, true},
        {"0", 86400, true},
        {"60", 60, false},
        {"+300", 300, false},
        {"-5", 86400, false},
        {" 300", 86400, false},
        {"", 86400, false},
        {"300s", 86400, false},
        {"18446744073709551616", 86400, false},
        // Beyond 100 years the period is 100 years: a nanosecond timer would overflow.
        {"3153600000", 3153600000, false},
        {"3153600001", 3153600000, false},
        {"18446744073709551615", 3153600000, false},
    };
    for (const auto& c : cases) {
        rmm_base::log::ScopedCapture logs;
        EXPECT_EQ(ps::interval_from_text(c.text).count(), c.want) << c.text.value_or("<unset>");
        const auto warned = logs.with_event("patch_collector.interval_too_low");
        EXPECT_EQ(warned.size(), c.warns ? 1u : 0u) << c.text.value_or("<unset>");
        if (c.warns) {
            EXPECT_EQ(warned[0].field("requested_s"), *c.text);
        }
    }
}

namespace {

// Runs the scheduler as a service until `until` holds (at most 8 s), then stops it; true
// when the scheduler had ended by the time `stop` returned.
bool run(ps::PatchScanConfig cfg, std::function<bool()> until,
         std::chrono::milliseconds cancel_after_seed = 0ms) {
    auto runtime = rt::Runtime::create({});
    EXPECT_TRUE(runtime);
    if (!runtime) return false;
    auto body = [&]() -> boost::asio::awaitable<bool> {
        auto ex = co_await boost::asio::this_coro::executor;
        // The scheduler's last record is logged as it ends.
        rmm_base::log::ScopedCapture ending;
        ps::PatchScanService service(ex, std::move(cfg));
        EXPECT_EQ(service.name(), "patch_scan");
        auto start = service.start();
        auto started = co_await std::move(start);
        EXPECT_TRUE(started.has_value());
        if (cancel_after_seed > 0ms) co_await rt::sleep(cancel_after_seed);
        for (int i = 0; i < 400 && !until(); ++i) co_await rt::sleep(20ms);
        auto stop = service.stop(10s);
        co_await std::move(stop);
        co_return ending.has_event("patch_collector.cancelled") ||
            ending.has_event("patch_collector.cancelled_during_seed") ||
            ending.has_event("patch_collector.no_nats");
    };
    return (*runtime)->block_on(body());
}

}  // namespace

TEST(PatchScan, SeedThenIntervalAndFailuresKeepTheSchedule) {
    rmm_base::log::ScopedCapture logs;
    auto scans = std::make_shared<std::atomic<int>>(0);
    ps::PatchScanConfig cfg;
    cfg.seed_delay = 50ms;
    cfg.interval = 100ms;
    cfg.scan_once = [scans]() -> boost::asio::awaitable<tl::expected<void, std::string>> {
        if ((*scans)++ == 0) co_return tl::unexpected(std::string("apt locked"));
        co_return tl::expected<void, std::string>{};
    };
    EXPECT_TRUE(run(std::move(cfg), [&] { return *scans >= 3; }));
    EXPECT_GE(scans->load(), 3);
    const auto errs = logs.with_event("patch_collector.cycle_err");
    ASSERT_EQ(errs.size(), 1u);
    EXPECT_EQ(errs[0].message, "first patch scan cycle failed; will retry on next tick");
    EXPECT_EQ(logs.with_event("patch_collector.spawned")[0].field("seed_delay_s"), "0");
    EXPECT_TRUE(logs.has_event("patch_collector.cancelled"));
}

TEST(PatchScan, CancelDuringSeedAndNoNats) {
    rmm_base::log::ScopedCapture logs;
    auto scans = std::make_shared<std::atomic<int>>(0);
    ps::PatchScanConfig cfg;
    cfg.seed_delay = 60s;
    cfg.scan_once = [scans]() -> boost::asio::awaitable<tl::expected<void, std::string>> {
        ++*scans;
        co_return tl::expected<void, std::string>{};
    };
    EXPECT_TRUE(run(
        std::move(cfg), [] { return true; }, 50ms));
    EXPECT_EQ(scans->load(), 0);
    EXPECT_TRUE(logs.has_event("patch_collector.cancelled_during_seed"));
    EXPECT_TRUE(run(ps::PatchScanConfig{}, [] { return true; }));
    EXPECT_EQ(logs.with_event("patch_collector.no_nats").size(), 1u);
}

namespace {
// An engine whose listing always fails; a publisher that must not be called.
class FailingEngine final : public rmm_patching::pkgmgr::LinuxPackageManager {
  public:
    rmm_patching::pkgmgr::PackageManager kind() const override {
        return rmm_patching::pkgmgr::PackageManager::Apt;
    }
    tl::expected<std::vector<rmm_patching::pkgmgr::PatchInfo>, rmm_patching::pkgmgr::RmmError>
    scan_available() override {
        return tl::unexpected(rmm_patching::pkgmgr::RmmError::command_failed("apt list", "boom"));
    }
    tl::expected<std::vector<rmm_patching::pkgmgr::PatchInstallResult>,
                 rmm_patching::pkgmgr::RmmError>
    install_patches(const std::vector<std::string>&) override {
        return std::vector<rmm_patching::pkgmgr::PatchInstallResult>{};
    }
    tl::expected<bool, rmm_patching::pkgmgr::RmmError> pending_reboot() override { return false; }
};
class CountingPublisher final : public rmm_agent_api::EventPublisher {
  public:
    std::atomic<int> calls{0};
    boost::asio::awaitable<tl::expected<void, rmm_agent_api::PublishError>> publish(
        std::string, rmm_agent_api::Bytes) override {
        ++calls;
        co_return tl::expected<void, rmm_agent_api::PublishError>{};
    }
    std::int64_t max_payload() const override { return 1 << 20; }
};
}  // namespace

TEST(PatchScan, FailingListingFailsEachCycleAndKeepsTheSchedule) {
    rmm_base::log::ScopedCapture logs;
    auto publisher = std::make_shared<CountingPublisher>();
    ps::PatchScanConfig cfg;
    cfg.seed_delay = 0ms;
    cfg.interval = 20ms;
    cfg.scan_once = ps::build_scan_once(std::make_shared<rmm_agent_api::LinkPublisher>(
                                            publisher, rmm_agent_api::Subjects{"t", "a"}),
                                        [] { return std::make_unique<FailingEngine>(); });
    EXPECT_TRUE(run(std::move(cfg),
                    [&] { return logs.with_event("patch_collector.cycle_err").size() >= 3; }));
    const auto errs = logs.with_event("patch_collector.cycle_err");
    ASSERT_GE(errs.size(), 3u);
    EXPECT_EQ(errs[0].message, "first patch scan cycle failed; will retry on next tick");
    EXPECT_EQ(errs[1].message, "patch scan cycle failed; will retry on next tick");
    for (const auto& e : errs)
        EXPECT_EQ(e.field("error"), "patches.scan_available: Command failed: apt list \u2014 boom");
    EXPECT_EQ(publisher->calls.load(), 0);
}
