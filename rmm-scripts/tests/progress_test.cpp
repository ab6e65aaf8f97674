// Progress reports through the sink's best-effort request function.
#include <rmm_scripts/progress.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <rmm_base/rt.hpp>

namespace {

namespace rt = rmm_base::rt;
using namespace std::chrono_literals;
using rmm_scripts::progress::Stage;

constexpr const char* kExecution = "7d2e3f40-5a6b-4c7d-9e8f-000000000040";

TEST(ClientApiSinkTest, EachReportIsOneBoundedRequestAndNeverFails) {
    struct Sent {
        std::string method;
        nlohmann::json data;
        std::chrono::milliseconds bound;
    };
    std::vector<Sent> sent;
    rmm_scripts::progress::BestEffortRequest record =
        [&sent](std::string method, nlohmann::json data,
                std::chrono::milliseconds bound) -> boost::asio::awaitable<void> {
        sent.push_back({std::move(method), std::move(data), bound});
        co_return;
    };
    auto r = rt::Runtime::create({2, 2});
    ASSERT_TRUE(r);
    auto& runtime = **r;
    struct Case {
        std::chrono::milliseconds bound;  // zero: the default
        Stage stage;
        unsigned pct;
        std::string want_stage;
        int want_pct;
        std::chrono::milliseconds want_bound;
    };
    const std::vector<Case> cases = {
        {0ms, Stage::Fetching, 0, "fetching", 0, 250ms},
        {0ms, Stage::Running, 150, "running", 100, 250ms},  // clamped
        {150ms, Stage::Finalizing, 95, "finalizing", 95, 150ms},
    };
    for (const auto& c : cases) {
        auto sink = c.bound.count() == 0
                        ? std::make_shared<rmm_scripts::progress::ClientApiSink>(record)
                        : std::make_shared<rmm_scripts::progress::ClientApiSink>(record, c.bound);
        rmm_scripts::progress::Progress progress(kExecution, sink);
        sent.clear();
        EXPECT_TRUE(runtime.block_on(progress.emit(c.stage, c.pct)));
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].method, "script_progress_emit");
        EXPECT_EQ(sent[0].data,
                  (nlohmann::json{
                      {"execution_id", kExecution}, {"pct", c.want_pct}, {"stage", c.want_stage}}));
        EXPECT_EQ(sent[0].bound, c.want_bound);
    }
    // Without a request function (no command websocket) the report goes nowhere.
    rmm_scripts::progress::Progress nowhere(
        kExecution, std::make_shared<rmm_scripts::progress::ClientApiSink>(nullptr));
    EXPECT_TRUE(runtime.block_on(nowhere.emit(Stage::Running, 10)));
}

}  // namespace
