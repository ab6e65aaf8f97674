#include <gtest/gtest.h>

#include <atomic>

#include <rmm_base/log.hpp>
#include <rmm_base/rt/runtime.hpp>
#include <rmm_base/rt/timer.hpp>

#include "veltrane_agent_server/telemetry/patch_scan.hpp"

namespace ps = veltrane_agent_server::telemetry::patch_scan;
namespace rt = rmm_base::rt;
using namespace std::chrono_literals;

TEST(TelemetryPatchScan, IntervalSettingTable) {
    struct Case {
        std::optional<std::string> text;
        std::int64_t want;
        bool warns;
    } cases[] = {
        {std::nullopt, 86400, false}, {"59", 86400, true},  {"0", 86400, true},
        {"60", 60, false},            {"+300", 300, false}, {"-5", 86400, false},
        {" 300", 86400, false},       {"", 86400, false},   {"300s", 86400, false},
        {"18446744073709551616", 86400, false},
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

void run(ps::PatchScanConfig cfg, std::function<bool()> until, std::chrono::milliseconds cancel_after_seed = 0ms) {
    auto runtime = rt::Runtime::create({});
    ASSERT_TRUE(runtime);
    rt::CancellationToken cancel;
    auto body = [&]() -> boost::asio::awaitable<void> {
        auto ex = co_await boost::asio::this_coro::executor;
        auto handle = rt::spawn(ex, ps::run_patch_scan(std::move(cfg), cancel));
        if (cancel_after_seed > 0ms) co_await rt::sleep(cancel_after_seed);
        for (int i = 0; i < 400 && !until(); ++i) co_await rt::sleep(20ms);
        cancel.cancel();
        const bool ended = co_await handle.join_for(10s);
        EXPECT_TRUE(ended);
    };
    (*runtime)->block_on(body());
}

}  // namespace

TEST(TelemetryPatchScan, SeedThenIntervalAndFailuresKeepTheSchedule) {
    rmm_base::log::ScopedCapture logs;
    auto scans = std::make_shared<std::atomic<int>>(0);
    ps::PatchScanConfig cfg;
    cfg.seed_delay = 50ms;
    cfg.interval = 100ms;
    cfg.scan_once = [scans](const std::string& t, const std::string& a) -> boost::asio::awaitable<tl::expected<void, std::string>> {
        EXPECT_EQ(t, "t1");
        EXPECT_EQ(a, "a1");
        if ((*scans)++ == 0) co_return tl::unexpected(std::string("apt locked"));
        co_return tl::expected<void, std::string>{};
    };
    cfg.tenant_id = "t1";
    cfg.agent_id = "a1";
    run(std::move(cfg), [&] { return *scans >= 3; });
    EXPECT_GE(scans->load(), 3);
    const auto errs = logs.with_event("patch_collector.cycle_err");
    ASSERT_EQ(errs.size(), 1u);
    EXPECT_EQ(errs[0].message, "first patch scan cycle failed; will retry on next tick");
    EXPECT_EQ(logs.with_event("patch_collector.spawned")[0].field("seed_delay_s"), "0");
    EXPECT_TRUE(logs.has_event("patch_collector.cancelled"));
}

TEST(TelemetryPatchScan, CancelDuringSeedAndNoNats) {
    rmm_base::log::ScopedCapture logs;
    auto scans = std::make_shared<std::atomic<int>>(0);
    ps::PatchScanConfig cfg;
    cfg.seed_delay = 60s;
    cfg.scan_once = [scans](const std::string&, const std::string&) -> boost::asio::awaitable<tl::expected<void, std::string>> {
        ++*scans;
        co_return tl::expected<void, std::string>{};
    };
    run(std::move(cfg), [] { return true; }, 50ms);
    EXPECT_EQ(scans->load(), 0);
    EXPECT_TRUE(logs.has_event("patch_collector.cancelled_during_seed"));
    run(ps::PatchScanConfig{}, [] { return true; });
    EXPECT_EQ(logs.with_event("patch_collector.no_nats").size(), 1u);
}
