// The service runner: start order, stop by turns (reverse list order among equals) with
// graces, stops alongside the sequence, services never stopped, unwinding after a failed
// start, and a stop that overruns its grace. The runner runs on a loop the test drives and
// waits its graces on a clock the test steps, so each wait is seen to end exactly at its grace:
// still running 1 ns before, ended at it.
#include "veltrane_agent_server/daemon/runner.hpp"

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <rmm_base/rt.hpp>
#include <rmm_base/rt/stepped_clock.hpp>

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

// What the services share with the test: the journal, the clock the runner waits on, and the
// release of the stops that hold on (cancelled: each of them ends).
struct World {
    Journal journal;
    rt::SteppedClock clock;
    rt::CancellationToken release;
};

// A stop that works until the test releases it.
constexpr auto kHeld = std::chrono::milliseconds::max();

class FakeService final : public rmm_agent_api::Service {
  public:
    struct Behaviour {
        std::string fail;  // non-empty: start fails with this text
        // How long the stop works on the world's clock; kHeld: until the world's release.
        std::chrono::milliseconds stop_takes{0};
    };
    FakeService(std::string name, std::shared_ptr<World> world, Behaviour b)
        : name_(std::move(name)), world_(std::move(world)), b_(std::move(b)) {}
    ~FakeService() override { world_->journal.add("drop " + name_); }

    std::string_view name() const override { return name_; }
    boost::asio::awaitable<tl::expected<void, std::string>> start() override {
        world_->journal.add("start " + name_);
        // A real suspension inside start.
        const auto ex = co_await boost::asio::this_coro::executor;
        co_await boost::asio::post(ex, boost::asio::use_awaitable);
        if (!b_.fail.empty()) co_return tl::unexpected(b_.fail);
        co_return tl::expected<void, std::string>{};
    }
    boost::asio::awaitable<void> stop(std::chrono::milliseconds grace) override {
        world_->journal.add("stop " + name_ + " " + std::to_string(grace.count()) + "ms");
        if (b_.stop_takes == kHeld) {
            auto released = world_->release.cancelled();
            co_await std::move(released);
        } else if (b_.stop_takes > 0ms) {
            auto work = rt::sleep(world_->clock, b_.stop_takes);
            co_await std::move(work);
        }
        world_->journal.add("stopped " + name_);
    }

  private:
    std::string name_;
    std::shared_ptr<World> world_;
    Behaviour b_;
};

struct Spec {
    const char* name;
    std::chrono::milliseconds grace;
    FakeService::Behaviour behaviour;
    daemon::StopPlan stop{};
};

// Starts a list and then stops it, on an io_context only the test runs: `settle` runs every
// handler that is ready, so after it each task woken by a step has run on until it ended or
// waits again, and what the journal shows is all that the clock's time allows.
class Stage {
  public:
    struct Outcome {
        std::optional<tl::expected<void, daemon::StartFailure>> started;
        bool stopped = false;
        std::size_t started_after_stop = 0;
    };

    explicit Stage(const std::vector<Spec>& specs) {
        std::vector<daemon::ServiceEntry> list;
        for (const auto& s : specs) {
            list.push_back(
                {std::make_unique<FakeService>(s.name, world_, s.behaviour), s.grace, s.stop});
        }
        runner_ = std::make_shared<daemon::ServiceRunner>(std::move(list), &world_->clock);
        (void)rt::spawn(io_.get_executor(), start_then_stop(runner_, outcome_));
        settle();
    }

    const Outcome& outcome() const { return *outcome_; }
    bool started() const { return outcome_->started && *outcome_->started; }
    bool stopped() const { return outcome_->stopped; }

    // Steps the clock `d` on, in two steps: to 1 ns short of it, where `done` must not hold
    // yet, and by the last nanosecond, where it must.
    template <class Done>
    void step_until(std::chrono::nanoseconds d, const Done& done, const std::string& what) {
        step(d - 1ns);
        EXPECT_FALSE(done()) << what << ", 1 ns early:\n" << joined();
        step(1ns);
        EXPECT_TRUE(done()) << what << ":\n" << joined();
    }
    std::vector<std::string> lines() { return world_->journal.snapshot(); }
    bool has(const std::string& line) {
        const auto all = lines();
        return std::find(all.begin(), all.end(), line) != all.end();
    }
    // Drops the runner; its stop has ended, so the stage holds the last reference.
    void drop_runner() {
        ASSERT_EQ(runner_.use_count(), 1);
        runner_.reset();
        world_->journal.add("runner dropped");
    }
    // Ends the stops that hold on.
    void release() {
        world_->release.cancel();
        settle();
    }

  private:
    static boost::asio::awaitable<void> start_then_stop(std::shared_ptr<daemon::ServiceRunner> r,
                                                        std::shared_ptr<Outcome> o) {
        auto start = r->start_all();
        o->started = co_await std::move(start);
        auto stop = r->stop_all();
        co_await std::move(stop);
        o->started_after_stop = r->started();
        o->stopped = true;
    }
    void settle() {
        io_.restart();
        io_.poll();
    }
    void step(std::chrono::nanoseconds d) {
        world_->clock.advance(d);
        settle();
    }
    std::string joined() {
        std::string out;
        for (const auto& line : lines()) out += line + "\n";
        return out;
    }

    // The loop is declared last, so that the tasks still on it go first.
    std::shared_ptr<World> world_ = std::make_shared<World>();
    std::shared_ptr<Outcome> outcome_ = std::make_shared<Outcome>();
    std::shared_ptr<daemon::ServiceRunner> runner_;
    boost::asio::io_context io_{1};
};

TEST(ServiceRunner, StartsInOrderStopsInReverseWithEachGrace) {
    // b's stop works for 30 ms, well inside its grace: the runner moves on when it ends.
    Stage stage({{"a", 0ms, {}}, {"b", 2000ms, {"", 30ms}}, {"c", 5000ms, {}}});
    ASSERT_TRUE(stage.started());
    stage.step_until(
        30ms, [&] { return stage.stopped(); }, "the stop, as b's ends");
    EXPECT_EQ(stage.outcome().started_after_stop, 0u);
    stage.drop_runner();
    // Each stop is seen to end before the next begins; the list is dropped in reverse.
    const std::vector<std::string> expected = {
        "start a",       "start b",   "start c",       "stop c 5000ms", "stopped c",
        "stop b 2000ms", "stopped b", "stop a 0ms",    "stopped a",     "drop c",
        "drop b",        "drop a",    "runner dropped"};
    EXPECT_EQ(stage.lines(), expected);
}

TEST(ServiceRunner, FailedStartStopsTheStartedOnesInReverse) {
    Stage stage({{"a", 0ms, {}},
                 {"b", 100ms, {}},
                 {"c", 100ms, {"queue: disk full", 0ms}},
                 {"d", 0ms, {}}});
    // Stops that end at once are not waited for: no step of the clock is needed.
    ASSERT_TRUE(stage.stopped());
    const auto& started = stage.outcome().started;
    ASSERT_TRUE(started);
    ASSERT_FALSE(*started);
    EXPECT_EQ(started->error().service, "c");
    EXPECT_EQ(started->error().error, "queue: disk full");
    EXPECT_EQ(stage.outcome().started_after_stop, 0u);
    stage.drop_runner();
    // The failed service is not stopped, the one after it never started, and the later
    // stop_all finds nothing left to stop.
    const std::vector<std::string> expected = {
        "start a",   "start b", "start c", "stop b 100ms", "stopped b", "stop a 0ms",
        "stopped a", "drop d",  "drop c",  "drop b",       "drop a",    "runner dropped"};
    EXPECT_EQ(stage.lines(), expected);
}

TEST(ServiceRunner, StopOverrunningItsGraceIsNotWaitedFor) {
    // b's stop holds on until released, with a grace of 50 ms: the runner moves on to a when
    // the grace has run out and returns with b's stop still running; b lives on until its
    // stop is done.
    Stage stage({{"a", 0ms, {}}, {"b", 50ms, {"", kHeld}}, {"c", 0ms, {}}});
    ASSERT_TRUE(stage.started());
    stage.step_until(
        50ms, [&] { return stage.stopped(); }, "the stop, at b's grace");
    stage.drop_runner();
    // The runner dropped c and a, but not b, whose stop still holds it.
    std::vector<std::string> expected = {"start a",   "start b",     "start c",       "stop c 0ms",
                                         "stopped c", "stop b 50ms", "stop a 0ms",    "stopped a",
                                         "drop c",    "drop a",      "runner dropped"};
    EXPECT_EQ(stage.lines(), expected);
    stage.release();
    expected.insert(expected.end(), {"stopped b", "drop b"});
    EXPECT_EQ(stage.lines(), expected);
}

TEST(ServiceRunner, EachWaitEndsAtItsGrace) {
    {
        SCOPED_TRACE("a stop that ends after its grace");
        // b's stop takes 300 ms against a grace of 200 ms: a's stop begins at 200 ms, and b's
        // ends on its own 100 ms later.
        Stage stage({{"a", 0ms, {}}, {"b", 200ms, {"", 300ms}}});
        ASSERT_TRUE(stage.started());
        EXPECT_TRUE(stage.has("stop b 200ms"));
        stage.step_until(
            200ms, [&] { return stage.has("stop a 0ms"); }, "a's stop, at b's grace");
        EXPECT_TRUE(stage.stopped());
        stage.step_until(
            100ms, [&] { return stage.has("stopped b"); }, "b's own stop");
    }
    {
        SCOPED_TRACE("two stops that hold on");
        // Each grace runs from its own stop's beginning: b's 200 ms, then a's 100 ms.
        Stage stage({{"a", 100ms, {"", kHeld}}, {"b", 200ms, {"", kHeld}}});
        ASSERT_TRUE(stage.started());
        EXPECT_TRUE(stage.has("stop b 200ms"));
        stage.step_until(
            200ms, [&] { return stage.has("stop a 100ms"); }, "a's stop, at b's grace");
        stage.step_until(
            100ms, [&] { return stage.stopped(); }, "the stop, at a's grace");
        EXPECT_FALSE(stage.has("stopped a"));
        EXPECT_FALSE(stage.has("stopped b"));
    }
}

TEST(ServiceRunner, StopsByTurnWithTheOnesAlongsideBesideTheSequence) {
    using daemon::StopPlan;
    // Every stop holds on. In turn: b (turn 1), then d (turn 2), each waited for 1 s; e
    // alongside, from the start; a and c never. The stop ends when both the sequence has
    // ended and e's grace has run out.
    struct Case {
        std::chrono::milliseconds alongside_grace;
        std::chrono::milliseconds ends_at;
    };
    for (const Case c : {Case{1800ms, 2000ms}, Case{2500ms, 2500ms}}) {
        SCOPED_TRACE("e's grace " + std::to_string(c.alongside_grace.count()) + "ms");
        Stage stage({{"a", 1000ms, {"", kHeld}, StopPlan::never()},
                     {"b", 1000ms, {"", kHeld}, StopPlan::in_turn(1)},
                     {"c", 1000ms, {"", kHeld}, StopPlan::never()},
                     {"d", 1000ms, {"", kHeld}, StopPlan::in_turn(2)},
                     {"e", c.alongside_grace, {"", kHeld}, StopPlan::alongside()}});
        ASSERT_TRUE(stage.started());
        const std::string stop_e = "stop e " + std::to_string(c.alongside_grace.count()) + "ms";
        std::vector<std::string> expected = {"start a", "start b", "start c",      "start d",
                                             "start e", stop_e,    "stop b 1000ms"};
        EXPECT_EQ(stage.lines(), expected);
        stage.step_until(
            1000ms, [&] { return stage.has("stop d 1000ms"); }, "d's stop, at b's grace");
        stage.step_until(
            c.ends_at - 1000ms, [&] { return stage.stopped(); }, "the stop");
        EXPECT_EQ(stage.outcome().started_after_stop, 0u);
        expected.emplace_back("stop d 1000ms");
        EXPECT_EQ(stage.lines(), expected) << "a and c are never stopped";
    }
}

}  // namespace
