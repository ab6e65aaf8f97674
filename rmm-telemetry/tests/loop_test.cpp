#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include <nlohmann/json.hpp>

#include <rmm_base/log.hpp>
#include <rmm_base/rt/runtime.hpp>
#include <rmm_base/rt/timer.hpp>
#include <rmm_protocol/agent_event.hpp>
#include <rmm_protocol/codec.hpp>

#include "rmm_telemetry/loop.hpp"

namespace tel = rmm_telemetry;
namespace rt = rmm_base::rt;
using namespace std::chrono_literals;

namespace {

struct Published final : rmm_agent_api::EventPublisher {
    std::mutex mutex;
    std::vector<std::pair<std::string, std::vector<std::uint8_t>>> items;
    int fail_next = 0;
    std::int64_t largest = 0;
    std::size_t size() {
        std::lock_guard l(mutex);
        return items.size();
    }
    boost::asio::awaitable<tl::expected<void, rmm_agent_api::PublishError>> publish(
        std::string subject, rmm_agent_api::Bytes bytes) override {
        std::lock_guard l(mutex);
        if (fail_next > 0) {
            --fail_next;
            co_return tl::unexpected(rmm_agent_api::PublishError{"nats down"});
        }
        items.emplace_back(std::move(subject), std::move(bytes));
        co_return tl::expected<void, rmm_agent_api::PublishError>{};
    }
    std::int64_t max_payload() const override { return largest; }
};

using Outcome =
    tl::expected<rmm_agent_api::ReportCollector::Write, rmm_agent_api::CollectorFailure>;
using Snapshot = rmm_common::types::telemetry::TelemetrySnapshot;

// The reports' clock: its wall time stands at 1,700,000,000 s.
const rmm_agent_api::ManualClock kClock;

// A configuration as the wiring gives it: the host's readers (here fakes: a snapshot, disk
// rates, host facts) and the host's rows first (here two inventory sections).
tel::TelemetryLoopConfig base_config(const std::shared_ptr<Published>& out,
                                     const std::shared_ptr<int>& discoveries) {
    tel::TelemetryLoopConfig cfg;
    cfg.period = 100ms;
    cfg.time = &kClock;
    cfg.link = std::make_shared<const rmm_agent_api::LinkPublisher>(
        out, rmm_agent_api::Subjects{"t1", "a1"});
    cfg.snapshot_source =
        [](rmm_common::types::telemetry::SnapshotFor) -> tl::expected<Snapshot, std::string> {
        Snapshot s;
        s.cpu.usage_percent = 5.0f;
        return s;
    };
    cfg.disk_rates = [] { return std::pair<std::uint64_t, std::uint64_t>{2048, 1024}; };
    cfg.host_facts = [] {
        return rmm_common::types::telemetry::ReportHostFacts{"web01", "Debian GNU/Linux 12", 77,
                                                             0.5};
    };
    cfg.collectors
        .add({"software", rmm_agent_api::CollectorTier::Inventory, 10s,
              []() -> Outcome {
                  return [](tel::Json& report) {
                      report["software"] = tel::Json::array({{{"name", "bash"}}});
                  };
              }})
        .add({"log_sources", rmm_agent_api::CollectorTier::Inventory, 10s, []() -> Outcome {
                  return [](tel::Json& report) { report["log_sources"] = tel::Json::array(); };
              }});
    cfg.discover = [discoveries](tel::PublicIpQuery q) -> boost::asio::awaitable<tel::PublicIp> {
        EXPECT_EQ(q.agent_id, "a1");  // the link's agent
        ++*discoveries;
        tel::PublicIp info;
        info.checked_at = "2026-12-14T07:00:00+00:00";
        co_return info;
    };
    return cfg;
}

nlohmann::json report_of(const std::vector<std::uint8_t>& bytes) {
    auto event = rmm_protocol::codec::decode<rmm_protocol::AgentEvent>(bytes);
    EXPECT_TRUE(event.has_value());
    if (!event || !event->event) return nullptr;
    const auto* t = std::get_if<rmm_protocol::TelemetryEvent>(&*event->event);
    EXPECT_NE(t, nullptr);
    if (t == nullptr) return nullptr;
    EXPECT_EQ(t->kind, 99);
    EXPECT_EQ(event->schema_version, 1u);
    EXPECT_EQ(event->tenant_id, "t1");
    EXPECT_EQ(event->agent_id, "a1");
    // Stamped with the loop's clock, the envelope and the event alike.
    EXPECT_EQ(event->timestamp.value_or(rmm_protocol::Timestamp{}).seconds, 1'700'000'000);
    EXPECT_EQ(t->timestamp.value_or(rmm_protocol::Timestamp{}).seconds, 1'700'000'000);
    return nlohmann::json::parse(t->payload_json);
}

// Runs the loop until `until` holds (or 20 s pass), then cancels and joins it.
template <class Pred>
void run_loop(tel::TelemetryLoopConfig cfg, Pred until) {
    auto runtime = rt::Runtime::create({});
    ASSERT_TRUE(runtime);
    rt::CancellationToken cancel;
    auto body = [&, cfg = std::move(cfg)]() mutable -> boost::asio::awaitable<void> {
        auto ex = co_await boost::asio::this_coro::executor;
        auto handle = tel::spawn_with_interval(ex, std::move(cfg), cancel);
        for (int i = 0; i < 400 && !until(); ++i) co_await rt::sleep(50ms);
        cancel.cancel();
        const bool ended = co_await handle.join_for(20s);
        EXPECT_TRUE(ended);
    };
    (*runtime)->block_on(body());
}

}  // namespace

TEST(TelemetryLoop, WithoutPublisherLogsAndEnds) {
    rmm_base::log::ScopedCapture logs;
    tel::TelemetryLoopConfig cfg;
    cfg.period = 10ms;
    run_loop(std::move(cfg), [] { return true; });
    EXPECT_EQ(logs.with_event("telemetry.collector.no_nats").size(), 1u);
    EXPECT_FALSE(logs.has_event("telemetry.collector.spawned"));
}

TEST(TelemetryLoop, SixthReportIsInventoryWithPublicAddress) {
    rmm_base::log::ScopedCapture logs;
    auto out = std::make_shared<Published>();
    auto discoveries = std::make_shared<int>(0);
    auto cfg = base_config(out, discoveries);
    // Each cycle asks for the snapshot of its kind of report.
    using rmm_common::types::telemetry::SnapshotFor;
    struct Asked {
        std::mutex mutex;
        std::vector<SnapshotFor> kinds;
    };
    auto asked = std::make_shared<Asked>();
    cfg.snapshot_source = [asked, inner = cfg.snapshot_source](SnapshotFor report) {
        {
            std::lock_guard lock(asked->mutex);
            asked->kinds.push_back(report);
        }
        return inner(report);
    };
    run_loop(std::move(cfg), [&] { return out->size() >= 11; });
    ASSERT_GE(out->size(), 11u);
    {
        std::lock_guard lock(asked->mutex);
        ASSERT_GE(asked->kinds.size(), 11u);
        for (std::size_t i = 0; i < 11; ++i)
            EXPECT_EQ(asked->kinds[i],
                      i == 5 || i == 10 ? SnapshotFor::InventoryReport : SnapshotFor::FullReport)
                << i;
    }
    EXPECT_EQ(logs.with_event("telemetry.collector.spawned").size(), 1u);
    EXPECT_EQ(logs.with_event("telemetry.collector.spawned")[0].field("inventory_every_n"), "5");
    for (std::size_t i = 0; i < 11; ++i) {
        EXPECT_EQ(out->items[i].first, "tenant.t1.agent.a1.event.telemetry");
        const auto report = report_of(out->items[i].second);
        const bool inventory = i == 5 || i == 10;
        EXPECT_EQ(report["reportType"], inventory ? "inventory" : "full") << i;
        // What the host's readers gave.
        EXPECT_EQ(report["systemInfo"]["hostname"], "web01") << i;
        EXPECT_EQ(report["systemInfo"]["osVersion"], "Debian GNU/Linux 12") << i;
        EXPECT_EQ(report["metrics"]["uptimeSeconds"], 77) << i;
        EXPECT_EQ(report["metrics"]["diskReadAvg"], 2048) << i;
        EXPECT_EQ(report["metrics"]["diskWriteMax"], 1024) << i;
        if (inventory) {
            const auto& meta = report["systemInfo"]["networkMeta"];
            EXPECT_TRUE(meta["publicIp"].is_null());
            EXPECT_TRUE(meta["publicIpV6"].is_null());
            EXPECT_EQ(meta["publicIpSource"], "none");
            EXPECT_EQ(meta["publicIpIsPrivate"], false);
            EXPECT_EQ(meta["publicIpCheckedAt"], "2026-12-14T07:00:00+00:00");
            EXPECT_TRUE(report.contains("log_sources"));
            EXPECT_FALSE(report.contains("security"));  // no posture collector given
        } else {
            EXPECT_TRUE(report["systemInfo"]["networkMeta"].is_null());
            EXPECT_FALSE(report.contains("software"));
        }
    }
    EXPECT_EQ(*discoveries, 1);  // the second inventory cycle reuses the stored result
    EXPECT_TRUE(logs.has_event("telemetry.collector.cancelled"));
    const auto ok = logs.with_event("telemetry.collector.emit_ok");
    ASSERT_GE(ok.size(), 6u);
    EXPECT_EQ(ok[0].field("report_type"), "full");
    EXPECT_EQ(ok[0].field("software_attached"), "false");
}

TEST(TelemetryLoop, FailedCollectionAndFailedPublishDoNotStopTheLoop) {
    rmm_base::log::ScopedCapture logs;
    auto out = std::make_shared<Published>();
    out->fail_next = 1;
    auto discoveries = std::make_shared<int>(0);
    auto cfg = base_config(out, discoveries);
    auto calls = std::make_shared<int>(0);
    auto inner = cfg.snapshot_source;
    cfg.snapshot_source = [calls, inner](rmm_common::types::telemetry::SnapshotFor report)
        -> tl::expected<Snapshot, std::string> {
        if ((*calls)++ == 0) return tl::unexpected(std::string("boom"));
        return inner(report);
    };
    // The disk rates are sampled only after a snapshot was taken.
    auto samples = std::make_shared<std::atomic<int>>(0);
    cfg.disk_rates = [samples, calls] {
        EXPECT_GE(*calls, 2);
        ++*samples;
        return std::pair<std::uint64_t, std::uint64_t>{0, 0};
    };
    run_loop(std::move(cfg), [&] { return out->size() >= 2; });
    const auto errs = logs.with_event("telemetry.collector.cycle_err");
    ASSERT_EQ(errs.size(), 1u);
    EXPECT_EQ(errs[0].field("error"), "metrics.collect_all: boom");
    ASSERT_EQ(logs.with_event("telemetry.collector.emit_err").size(), 1u);
    EXPECT_EQ(logs.with_event("telemetry.collector.emit_err")[0].field("error"), "nats down");
    EXPECT_GE(out->size(), 2u);
    EXPECT_GE(samples->load(), 2);
}

TEST(TelemetryLoop, PublicIpKeysOnlyInAnObjectNetworkMeta) {
    tel::PublicIp info;
    info.ipv4 = "203.0.113.7";
    info.source = "reflector_http";
    info.checked_at = "x";
    tel::Json full{{"systemInfo", {{"networkMeta", nullptr}}}};
    tel::add_public_ip_keys(full, info);
    EXPECT_TRUE(full["systemInfo"]["networkMeta"].is_null());
    tel::Json inv{{"systemInfo", {{"networkMeta", tel::Json::object()}}}};
    tel::add_public_ip_keys(inv, info);
    EXPECT_EQ(inv["systemInfo"]["networkMeta"]["publicIp"], "203.0.113.7");
    EXPECT_EQ(inv["systemInfo"]["networkMeta"].size(), 5u);
}

TEST(TelemetryLoop, ConfiguredRowsAddTheirSections) {
    // A feature's section is a row: an inventory-tier "security" row appears in inventory
    // reports only, a full-tier row in every report.
    rmm_base::log::ScopedCapture logs;
    auto out = std::make_shared<Published>();
    auto cfg = base_config(out, std::make_shared<int>(0));
    cfg.collectors
        .add({"security", rmm_agent_api::CollectorTier::Inventory, 10s,
              []() -> Outcome {
                  return [](tel::Json& report) { report["security"] = {{"firewall", "on"}}; };
              }})
        .add({"compliance", rmm_agent_api::CollectorTier::Full, 10s, []() -> Outcome {
                  return [](tel::Json& report) { report["compliance"] = tel::Json::array(); };
              }});
    run_loop(std::move(cfg), [&] { return out->size() >= 6; });
    ASSERT_GE(out->size(), 6u);
    for (std::size_t i = 0; i < 6; ++i) {
        const auto report = report_of(out->items[i].second);
        EXPECT_EQ(report.contains("security"), i == 5) << i;
        EXPECT_TRUE(report.contains("compliance")) << i;
    }
    const auto ok = logs.with_event("telemetry.collector.emit_ok");
    ASSERT_GE(ok.size(), 6u);
    EXPECT_EQ(ok[0].field("security_attached"), "false");
    EXPECT_EQ(ok[5].field("security_attached"), "true");
    EXPECT_EQ(ok[5].field("software_attached"), "true");
}

TEST(TelemetryLoop, ACycleReadsItsSectionsInOrder) {
    // The snapshot first, then the inventory sections (inventory cycles only), the failed
    // units, the synthetic results and last the disk rates; the report is built after all.
    auto out = std::make_shared<Published>();
    auto cfg = base_config(out, std::make_shared<int>(0));
    struct Order {
        std::mutex mutex;
        std::vector<std::vector<std::string>> cycles;
        void note(const std::string& what) {
            std::lock_guard lock(mutex);
            if (what == "snapshot") cycles.emplace_back();
            if (!cycles.empty()) cycles.back().push_back(what);
        }
    };
    auto order = std::make_shared<Order>();
    cfg.snapshot_source =
        [order, inner = cfg.snapshot_source](rmm_common::types::telemetry::SnapshotFor report) {
            order->note("snapshot");
            return inner(report);
        };
    cfg.synthetic_results = [order] {
        order->note("synthetic_checks");
        return std::vector<tel::Json>{};
    };
    cfg.disk_rates = [order] {
        order->note("disk_rates");
        return std::pair<std::uint64_t, std::uint64_t>{0, 0};
    };
    cfg.collectors = {};
    auto row = [order](const char* name, rmm_agent_api::CollectorTier tier) {
        return rmm_agent_api::ReportCollector{
            name, tier, 10s, [order, key = std::string(name)]() -> Outcome {
                order->note(key);
                return [key](tel::Json& report) { report[key] = tel::Json::array(); };
            }};
    };
    using Tier = rmm_agent_api::CollectorTier;
    for (const char* name :
         {"security", "software", "processes", "connections", "log_sources", "containers"})
        cfg.collectors.add(row(name, Tier::Inventory));
    cfg.collectors.add(row("failed_units", Tier::Full));
    run_loop(std::move(cfg), [&] { return out->size() >= 6; });
    ASSERT_GE(out->size(), 6u);
    std::lock_guard lock(order->mutex);
    ASSERT_GE(order->cycles.size(), 6u);
    const std::vector<std::string> full = {"snapshot", "failed_units", "synthetic_checks",
                                           "disk_rates"};
    const std::vector<std::string> inventory = {
        "snapshot",    "security",   "software",     "processes",        "connections",
        "log_sources", "containers", "failed_units", "synthetic_checks", "disk_rates"};
    for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(order->cycles[i], i == 5 ? inventory : full) << i;
    // Every section read went into its report.
    const auto report = report_of(out->items[5].second);
    for (const char* key : {"security", "software", "processes", "connections", "log_sources",
                            "containers", "failed_units"})
        EXPECT_TRUE(report.contains(key)) << key;
}

TEST(TelemetryLoop, PlainHttpReflectorWithATokenIsNamedOnceAtStart) {
    struct Case {
        const char* base;
        bool token;
        bool warned;
    } cases[] = {
        {"http://ops:pw@cp.example.net:8080/api/v2", true, true},
        {"https://cp.example.net/api/v2", true, false},
        {"http://127.0.0.1:8080/api/v2", true, false},
        {"http://cp.example.net/api/v2", false, false},
    };
    for (const auto& c : cases) {
        rmm_base::log::ScopedCapture logs;
        auto out = std::make_shared<Published>();
        auto cfg = base_config(out, std::make_shared<int>(0));
        cfg.api_base = c.base;
        if (c.token) cfg.bearer_token = "tok";
        run_loop(std::move(cfg), [&] { return out->size() >= 2; });
        const auto warned = logs.with_event("telemetry.collector.plain_http");
        ASSERT_EQ(warned.size(), c.warned ? 1u : 0u) << c.base;
        if (c.warned) {
            EXPECT_EQ(warned[0].field("host"), "cp.example.net");
            for (const auto& [name, value] : warned[0].fields)
                EXPECT_EQ(value.find("pw"), std::string::npos) << name;
        }
    }
}
