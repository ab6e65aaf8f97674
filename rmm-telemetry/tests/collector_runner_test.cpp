// The collector-table runner: tier filtering and order, failing and throwing rows, a row
// over its budget.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include <rmm_base/log.hpp>
#include <rmm_base/rt/runtime.hpp>

#include "rmm_telemetry/collector_runner.hpp"

namespace rt = rmm_base::rt;
using rmm_agent_api::CollectorFailure;
using rmm_agent_api::CollectorTier;
using rmm_agent_api::ReportCollector;
using rmm_agent_api::ReportCollectors;
using Json = nlohmann::json;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kTarget = "rmm_telemetry::tests";
using Outcome = tl::expected<ReportCollector::Write, CollectorFailure>;

// A row that writes `key: value`.
ReportCollector writes(const std::string& key, CollectorTier tier, int value,
                       std::chrono::milliseconds budget = 10s) {
    return {key, tier, budget, [key, value]() -> Outcome {
                return [key, value](Json& report) { report[key] = value; };
            }};
}

struct RunnerTest : ::testing::Test {
    std::unique_ptr<rt::Runtime> runtime;
    void SetUp() override {
        auto r = rt::Runtime::create({.worker_threads = 2, .blocking_threads = 4});
        ASSERT_TRUE(r.has_value());
        runtime = std::move(*r);
    }
    std::vector<std::string> run(const ReportCollectors& table, CollectorTier tier, Json& report) {
        return runtime->block_on(rmm_telemetry::run_collectors(table, tier, report, kTarget));
    }
};

}  // namespace

TEST_F(RunnerTest, RunsTheRowsOfLighterTiersInTableOrder) {
    ReportCollectors table;
    table.add(writes("inventory", CollectorTier::Inventory, 4))
        .add(writes("light", CollectorTier::Light, 1))
        .add(writes("extended", CollectorTier::Extended, 3))
        .add({"nothing", CollectorTier::Full, 10s,
              []() -> Outcome { return ReportCollector::Write(); }})
        .add(writes("full", CollectorTier::Full, 2));
    struct Case {
        CollectorTier tier;
        std::vector<std::string> written;
    } cases[] = {
        {CollectorTier::Light, {"light"}},
        {CollectorTier::Full, {"light", "full"}},
        {CollectorTier::Extended, {"light", "extended", "full"}},
        {CollectorTier::Inventory, {"inventory", "light", "extended", "full"}},
    };
    for (const auto& c : cases) {
        Json report = Json::object();
        const auto written = run(table, c.tier, report);
        EXPECT_EQ(written, c.written) << static_cast<int>(c.tier);
        EXPECT_EQ(report.size(), c.written.size());
        for (const auto& key : c.written) EXPECT_TRUE(report.contains(key)) << key;
    }
}

TEST_F(RunnerTest, FailingAndThrowingRowsWriteNothingAndAreLogged) {
    ReportCollectors table;
    table
        .add({"posture", CollectorTier::Full, 10s,
              []() -> Outcome {
                  return tl::unexpected(CollectorFailure{
                      "x.collector.posture_err", "posture failed; emitting report without posture",
                      "no access"});
              }})
        .add({"thrower", CollectorTier::Full, 10s,
              []() -> Outcome { throw std::runtime_error("boom"); }})
        .add(writes("after", CollectorTier::Full, 1));
    rmm_base::log::ScopedCapture logs;
    Json report = Json::object();
    EXPECT_EQ(run(table, CollectorTier::Full, report), std::vector<std::string>{"after"});
    EXPECT_EQ(report, Json({{"after", 1}}));

    const auto failed = logs.with_event("x.collector.posture_err");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].message, "posture failed; emitting report without posture");
    EXPECT_EQ(failed[0].field("error"), "no access");
    const auto thrown = logs.with_event("collector.failed");
    ASSERT_EQ(thrown.size(), 1u);
    EXPECT_EQ(thrown[0].field("section"), "thrower");
    EXPECT_EQ(thrown[0].field("error"), "blocking task failed: boom");
}

TEST_F(RunnerTest, ARowOverItsBudgetIsLeftBehind) {
    // The slow row blocks until released, which happens only after the run has returned:
    // the run cannot have waited for it.
    auto release = std::make_shared<std::promise<void>>();
    auto released = release->get_future().share();
    auto finished = std::make_shared<std::atomic<bool>>(false);
    ReportCollectors table;
    table
        .add({"slow", CollectorTier::Full, 50ms,
              [released, finished]() -> Outcome {
                  released.wait();
                  finished->store(true);
                  return [](Json& report) { report["slow"] = true; };
              }})
        .add(writes("after", CollectorTier::Full, 1));
    rmm_base::log::ScopedCapture logs;
    Json report = Json::object();
    EXPECT_EQ(run(table, CollectorTier::Full, report), std::vector<std::string>{"after"});
    EXPECT_FALSE(finished->load());
    const auto over = logs.with_event("collector.over_budget");
    ASSERT_EQ(over.size(), 1u);
    EXPECT_EQ(over[0].field("section"), "slow");
    EXPECT_EQ(over[0].field("budget_ms"), "50");

    release->set_value();
    for (int i = 0; i < 1000 && !finished->load(); ++i) std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(finished->load());
    EXPECT_EQ(report, Json({{"after", 1}}));  // the late write is never applied
}
