// The service runner: start order, stop by turns (reverse list order among equals) with
// graces, stops alongside the sequence, services never stopped, unwinding after a failed
// start, and a stop that overruns its grace.
#include "veltrane_agent_server/daemon/runner.hpp"

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <rmm_base/rt.hpp>

namespace {

namespace rt = rmm_base::rt;
namespace daemon = veltrane_agent_server::cli::daemon;
using namespace std::chrono_literals;

// What the services did, in order ("start A", "stop B 2000ms", "stopped B", "drop B").
struct Journal {
    std::mutex mu;
    std::vector<std::string> lines;
    void add(std::string line) {
        std::lock_guard lock(mu);
        lines.push_back(std::move(line));
    }
    std::vector<std::string> snapshot() {
        std::lock_guard lock(mu);
        return lines;
    }
};

class FakeService final : public rmm_agent_api::Service {
  public:
    struct Behaviour {
        std::string fail;                         // non-empty: start fails with this text
        std::chrono::milliseconds stop_takes{0};  // how long the stop works
    };
    FakeService(std::string name, std::shared_ptr<Journal> journal, Behaviour b)
        : name_(std::move(name)), journal_(std::move(journal)), b_(std::move(b)) {}
    ~FakeService() override { journal_->add("drop " + name_); }

    std::string_view name() const override { return name_; }
    boost::asio::awaitable<tl::expected<void, std::string>> start() override {
        journal_->add("start " + name_);
        co_await rt::sleep(1ms);  // a real suspension inside start
        if (!b_.fail.empty()) co_return tl::unexpected(b_.fail);
        co_return tl::expected<void, std::string>{};
    }
    boost::asio::awaitable<void> stop(std::chrono::milliseconds grace) override {
        journal_->add("stop " + name_ + " " + std::to_string(grace.count()) + "ms");
        if (b_.stop_takes > 0ms) co_await rt::sleep(b_.stop_takes);
        journal_->add("stopped " + name_);
    }

  private:
    std::string name_;
    std::shared_ptr<Journal> journal_;
    Behaviour b_;
};

struct Spec {
    const char* name;
    std::chrono::milliseconds grace;
    FakeService::Behaviour behaviour;
    daemon::StopPlan stop{};
};

std::vector<daemon::ServiceEntry> make_list(const std::vector<Spec>& specs,
                                            const std::shared_ptr<Journal>& journal) {
    std::vector<daemon::ServiceEntry> list;
    for (const auto& s : specs) {
        list.push_back(
            {std::make_unique<FakeService>(s.name, journal, s.behaviour), s.grace, s.stop});
    }
    return list;
}

struct Outcome {
    tl::expected<void, daemon::StartFailure> started;
    std::chrono::steady_clock::duration stop_took{};
    std::size_t started_after_stop = 0;
};

// Starts the list; when that succeeds, stops it. The runner is dropped before returning.
Outcome run(const std::vector<Spec>& specs, const std::shared_ptr<Journal>& journal) {
    auto runtime = rt::Runtime::create();
    EXPECT_TRUE(runtime);
    auto runner = std::make_shared<daemon::ServiceRunner>(make_list(specs, journal));
    Outcome out = (*runtime)->block_on(
        [](std::shared_ptr<daemon::ServiceRunner> r) -> boost::asio::awaitable<Outcome> {
            Outcome o;
            auto start = r->start_all();
            o.started = co_await std::move(start);
            const auto t0 = std::chrono::steady_clock::now();
            auto stop = r->stop_all();
            co_await std::move(stop);
            o.stop_took = std::chrono::steady_clock::now() - t0;
            o.started_after_stop = r->started();
            co_return o;
        }(runner));
    runner.reset();
    journal->add("runner dropped");
    return out;
}

TEST(ServiceRunner, StartsInOrderStopsInReverseWithEachGrace) {
    auto journal = std::make_shared<Journal>();
    const auto out = run({{"a", 0ms, {}}, {"b", 2000ms, {"", 30ms}}, {"c", 5000ms, {}}}, journal);
    ASSERT_TRUE(out.started);
    EXPECT_EQ(out.started_after_stop, 0u);
    // Each stop is seen to end before the next begins; the list is dropped in reverse.
    const std::vector<std::string> expected = {
        "start a",       "start b",   "start c",       "stop c 5000ms", "stopped c",
        "stop b 2000ms", "stopped b", "stop a 0ms",    "stopped a",     "drop c",
        "drop b",        "drop a",    "runner dropped"};
    EXPECT_EQ(journal->snapshot(), expected);
}

TEST(ServiceRunner, FailedStartStopsTheStartedOnesInReverse) {
    auto journal = std::make_shared<Journal>();
    const auto out = run(
        {{"a", 0ms, {}}, {"b", 100ms, {}}, {"c", 100ms, {"queue: disk full", 0ms}}, {"d", 0ms, {}}},
        journal);
    ASSERT_FALSE(out.started);
    EXPECT_EQ(out.started.error().service, "c");
    EXPECT_EQ(out.started.error().error, "queue: disk full");
    // The failed service is not stopped, the one after it never started, and the later
    // stop_all finds nothing left to stop.
    const std::vector<std::string> expected = {
        "start a",   "start b", "start c", "stop b 100ms", "stopped b", "stop a 0ms",
        "stopped a", "drop d",  "drop c",  "drop b",       "drop a",    "runner dropped"};
    EXPECT_EQ(journal->snapshot(), expected);
    EXPECT_EQ(out.started_after_stop, 0u);
}

TEST(ServiceRunner, StopOverrunningItsGraceIsNotWaitedFor) {
    auto journal = std::make_shared<Journal>();
    // b's stop works for 3 s with a grace of 50 ms: the runner moves on to a at once and
    // returns long before b's stop ends; b lives on until its stop is done.
    const auto out = run({{"a", 0ms, {}}, {"b", 50ms, {"", 3000ms}}, {"c", 0ms, {}}}, journal);
    ASSERT_TRUE(out.started);
    EXPECT_LT(out.stop_took, 2000ms);
    const auto lines = journal->snapshot();
    const std::vector<std::string> head = {"start a",   "start b",     "start c",    "stop c 0ms",
                                           "stopped c", "stop b 50ms", "stop a 0ms", "stopped a"};
    ASSERT_GE(lines.size(), head.size());
    EXPECT_EQ(
        std::vector<std::string>(lines.begin(), lines.begin() + static_cast<long>(head.size())),
        head);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "stopped b"), 0);
    // The runner dropped c and a, but not b, whose stop still held it (until the runtime
    // went away with the stop's task).
    const auto at = [&](const std::string& line) {
        return std::find(lines.begin(), lines.end(), line) - lines.begin();
    };
    EXPECT_LT(at("drop a"), at("runner dropped"));
    EXPECT_LT(at("drop c"), at("runner dropped"));
    EXPECT_GT(at("drop b"), at("runner dropped"));
}

TEST(ServiceRunner, EachWaitEndsAtItsGrace) {
    auto journal = std::make_shared<Journal>();
    // b's stop takes 300 ms against a grace of 200 ms: the runner moves on to a when the
    // grace has run out, not a moment later, so b is seen to end only after a's stop began.
    const auto out = run({{"a", 0ms, {}}, {"b", 200ms, {"", 300ms}}}, journal);
    ASSERT_TRUE(out.started);
    EXPECT_GE(out.stop_took, 200ms);
    const auto lines = journal->snapshot();
    const auto at = [&](const std::string& line) {
        return std::find(lines.begin(), lines.end(), line) - lines.begin();
    };
    EXPECT_LT(at("stop b 200ms"), at("stop a 0ms"));
    EXPECT_LT(at("stop a 0ms"), at("stopped b")) << "the runner waited for b beyond its grace";
}

TEST(ServiceRunner, StopsByTurnWithTheOnesAlongsideBesideTheSequence) {
    using daemon::StopPlan;
    auto journal = std::make_shared<Journal>();
    // Every stop takes 3 s. In turn: b (turn 1), then d (turn 2), each waited for 1 s; e
    // alongside with 1.8 s; a and c never. One after the other the waits would take 3.8 s.
    const auto out = run({{"a", 1000ms, {"", 3000ms}, StopPlan::never()},
                          {"b", 1000ms, {"", 3000ms}, StopPlan::in_turn(1)},
                          {"c", 1000ms, {"", 3000ms}, StopPlan::never()},
                          {"d", 1000ms, {"", 3000ms}, StopPlan::in_turn(2)},
                          {"e", 1800ms, {"", 3000ms}, StopPlan::alongside()}},
                         journal);
    ASSERT_TRUE(out.started);
    EXPECT_EQ(out.started_after_stop, 0u);
    EXPECT_GE(out.stop_took, 2000ms);
    EXPECT_LT(out.stop_took, 3500ms);
    const auto lines = journal->snapshot();
    const std::vector<std::string> head = {"start a",       "start b",      "start c",
                                           "start d",       "start e",      "stop e 1800ms",
                                           "stop b 1000ms", "stop d 1000ms"};
    ASSERT_GE(lines.size(), head.size());
    EXPECT_EQ(
        std::vector<std::string>(lines.begin(), lines.begin() + static_cast<long>(head.size())),
        head);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "stop a 1000ms"), 0);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "stop c 1000ms"), 0);
}

}  // namespace
