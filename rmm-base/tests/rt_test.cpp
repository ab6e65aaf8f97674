// Runtime primitives: runtime lifecycle, blocking pool, interval modes, Notify,
// CancellationToken, task abort/join, channel, timeout. Real clock, short periods.
#include "rt_waits.hpp"

#include <rmm_base/rt.hpp>
#include <rmm_base/rt/stepped_clock.hpp>

#include <gtest/gtest.h>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <future>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace rt = rmm_base::rt;
using boost::asio::awaitable;
using namespace std::chrono_literals;
using Clock = rt::Clock;
using rt_waits::counted;
using rt_waits::reached;

// ASSERT_* cannot be used inside coroutines.
#define CO_ASSERT_TRUE(c)                    \
    if (!(c)) {                              \
        ADD_FAILURE() << "expected: " << #c; \
        co_return;                           \
    }
#define CO_ASSERT_FALSE(c) CO_ASSERT_TRUE(!(c))

namespace {

class RtTest : public ::testing::Test {
  protected:
    void SetUp() override {
        auto r = rt::Runtime::create(rt::RuntimeOptions{4, 4});
        ASSERT_TRUE(r.has_value());
        runtime_ = std::move(*r);
    }
    template <class T>
    T run(awaitable<T> a) {
        return runtime_->block_on(std::move(a));
    }
    std::unique_ptr<rt::Runtime> runtime_;
};

awaitable<rt::Executor> executor() {
    co_return co_await boost::asio::this_coro::executor;
}

// Sets a flag when destroyed: shows that a task's frame was unwound.
struct DropFlag {
    std::atomic<bool>* flag;
    ~DropFlag() { flag->store(true); }
};

}  // namespace

// ---- runtime --------------------------------------------------------------------------

TEST_F(RtTest, BlockOnReturnsRootValueAndCurrentNamesTheRuntime) {
    EXPECT_EQ(rt::Runtime::current(), runtime_.get());
    EXPECT_GE(runtime_->worker_threads(), 2u);
    int v = run([]() -> awaitable<int> {
        co_await rt::sleep(1ms);
        co_return 7;
    }());
    EXPECT_EQ(v, 7);
    EXPECT_THROW(run([]() -> awaitable<void> {
                     throw std::runtime_error("bug");
                     co_return;
                 }()),
                 std::runtime_error);
}

TEST_F(RtTest, DefaultWorkerCountIsTwoToFour) {
    auto r = rt::Runtime::create();
    ASSERT_TRUE(r.has_value());
    EXPECT_GE((*r)->worker_threads(), 2u);
    EXPECT_LE((*r)->worker_threads(), 4u);
    EXPECT_EQ(rt::Runtime::current(), r->get());
    r->reset();
    EXPECT_EQ(rt::Runtime::current(), runtime_.get());
}

TEST_F(RtTest, ShutdownDropsRemainingTasksAndWaitsForRunningBlockingWork) {
    std::atomic<bool> task_dropped{false};
    std::atomic<bool> blocking_done{false};
    std::promise<void> blocking_started;
    auto started = blocking_started.get_future();
    run([&]() -> awaitable<void> {
        auto ex = co_await executor();
        // A task that never ends by itself.
        rt::spawn(ex, [](std::atomic<bool>* flag) -> awaitable<void> {
            DropFlag guard{flag};
            for (;;) co_await rt::sleep(10ms);
        }(&task_dropped));
        // A task whose blocking job is running when the root ends.
        rt::spawn(ex, [](std::atomic<bool>* done, std::promise<void>* st) -> awaitable<void> {
            auto job = [done, st] {
                st->set_value();
                std::this_thread::sleep_for(200ms);
                done->store(true);
            };
            co_await rt::spawn_blocking(job);
        }(&blocking_done, &blocking_started));
        auto wait_started = [&] { started.wait(); };
        co_await rt::spawn_blocking(wait_started);
    }());
    EXPECT_FALSE(task_dropped.load());
    runtime_.reset();
    EXPECT_TRUE(blocking_done.load()) << "running blocking work must be waited for";
    EXPECT_TRUE(task_dropped.load()) << "remaining tasks must be dropped";
}

// ---- spawn_blocking -------------------------------------------------------------------

TEST_F(RtTest, SpawnBlockingRunsOffTheRuntimeAndPropagatesExceptions) {
    run([]() -> awaitable<void> {
        auto caller = std::this_thread::get_id();
        auto id = [] { return std::this_thread::get_id(); };
        auto worker = co_await rt::spawn_blocking(id);
        EXPECT_NE(worker, caller);
        auto text = [] { return std::string("a value longer than the small-string buffer"); };
        std::string s = co_await rt::spawn_blocking(text);
        EXPECT_EQ(s, "a value longer than the small-string buffer");
        bool caught = false;
        try {
            auto boom = []() -> int { throw std::runtime_error("boom"); };
            co_await rt::spawn_blocking(boom);
        } catch (const std::runtime_error& e) {
            caught = std::string(e.what()) == "boom";
        }
        EXPECT_TRUE(caught);
    }());
}

namespace {

// Touches `bytes` of the calling thread's stack; yields an address inside them. Kept off the
// sanitizers' fake stacks so the bytes are on the thread's real stack.
__attribute__((noinline, no_sanitize("address"))) std::uintptr_t touch_stack(std::size_t bytes) {
    char* block = static_cast<char*>(__builtin_alloca(bytes));
    std::memset(block, 1, bytes);
    asm volatile("" : : "r"(block) : "memory");
    return reinterpret_cast<std::uintptr_t>(block);
}

// The resident kB of the mapping of this process that holds `address` (-1: none does).
long resident_kb_of_mapping(std::uintptr_t address) {
    std::ifstream smaps("/proc/self/smaps");
    std::string line;
    bool inside = false;
    while (std::getline(smaps, line)) {
        const std::string first = line.substr(0, line.find(' '));
        if (first.back() == ':') {
            if (inside && first == "Rss:") return std::stol(line.substr(4));
            continue;
        }
        const auto dash = first.find('-');
        inside = dash != std::string::npos &&
                 address >= std::stoul(first.substr(0, dash), nullptr, 16) &&
                 address < std::stoul(first.substr(dash + 1), nullptr, 16);
    }
    return -1;
}

}  // namespace

// A job that went deep leaves no resident stack behind on its pool thread.
TEST_F(RtTest, BlockingJobsHandTheirStackBackAfterwards) {
    run([]() -> awaitable<void> {
        for (int round = 0; round < 3; ++round) {
            auto deep = [] { return touch_stack(2 << 20); };
            const std::uintptr_t where = co_await rt::spawn_blocking(deep);
            const long kb = resident_kb_of_mapping(where);
            EXPECT_GE(kb, 0) << "no mapping holds the job's stack";
            EXPECT_LT(kb, 256) << "a 2 MiB deep job left " << kb << " kB resident";
        }
    }());
}

// ---- Interval -------------------------------------------------------------------------

namespace {
// What the ticks of one interval were scheduled for and when they were seen, all relative to
// the first tick's scheduled instant. The runtime may deliver any tick late (a loaded
// machine): each mode's rule is checked against the times the ticks were actually seen.
struct TickTrace {
    Clock::duration made{};                  // when the interval was made
    std::vector<Clock::duration> scheduled;  // what tick() returned
    std::vector<Clock::duration> fired;      // when tick() had returned
    std::vector<bool> due_before;            // whether due() said the tick was ready
    Clock::duration stall_end{};
};

// First tick, then a stall of 3.5 periods (the task is busy), then four more ticks.
awaitable<TickTrace> trace_ticks(rt::MissedTickBehavior mode, Clock::duration period) {
    rt::Interval iv(co_await executor(), period, mode);
    const auto made = Clock::now();
    TickTrace t;
    t.due_before.push_back(iv.due());
    const auto origin = co_await iv.tick();
    t.made = made - origin;
    t.scheduled.push_back(Clock::duration::zero());
    t.fired.push_back(Clock::now() - origin);
    co_await rt::sleep(period * 7 / 2);
    t.stall_end = Clock::now() - origin;
    for (int i = 0; i < 4; ++i) {
        t.due_before.push_back(iv.due());
        auto s = co_await iv.tick();
        t.scheduled.push_back(s - origin);
        t.fired.push_back(Clock::now() - origin);
    }
    co_return t;
}
}  // namespace

TEST_F(RtTest, IntervalMissedTickModes) {
    const auto P = std::chrono::duration_cast<Clock::duration>(100ms);
    struct Case {
        rt::MissedTickBehavior mode;
        const char* name;
    };
    for (auto c :
         {Case{rt::MissedTickBehavior::Burst, "burst"}, Case{rt::MissedTickBehavior::Skip, "skip"},
          Case{rt::MissedTickBehavior::Delay, "delay"}}) {
        SCOPED_TRACE(c.name);
        auto t = run(trace_ticks(c.mode, P));
        ASSERT_EQ(t.scheduled.size(), 5u);
        // The first tick is due at once: scheduled for the moment the interval was made.
        EXPECT_TRUE(t.due_before[0]);
        EXPECT_GE(t.made, Clock::duration::zero());
        // No tick is delivered before its instant.
        for (std::size_t i = 0; i < t.scheduled.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_GE(t.fired[i], t.scheduled[i]);
        }
        // Tick 1 falls due within the stall (whatever the first tick's lateness, it is at most
        // one period after the first tick was seen), so it is late and served after the stall.
        EXPECT_LE(t.scheduled[1], t.fired[0] + P);
        EXPECT_LT(t.scheduled[1], t.stall_end);
        EXPECT_TRUE(t.due_before[1]);
        EXPECT_GE(t.fired[1], t.stall_end);
        // Each tick's successor, by the mode's rule. A tick taken on time is followed one
        // period after its instant; a late one by the mode's rule applied to the moment it was
        // taken, which lies between its instant and when it was seen.
        for (std::size_t i = 0; i + 1 < t.scheduled.size(); ++i) {
            SCOPED_TRACE(i);
            const auto s = t.scheduled[i];
            const auto next = t.scheduled[i + 1];
            switch (c.mode) {
                case rt::MissedTickBehavior::Burst:
                    // Always on the original schedule, one period later.
                    EXPECT_EQ(next, s + P);
                    break;
                case rt::MissedTickBehavior::Skip:
                    // On the original schedule, at its first instant after the tick was taken.
                    EXPECT_EQ(next % P, Clock::duration::zero());
                    EXPECT_GE(next, s + P);
                    EXPECT_LE(next, t.fired[i] + P);
                    break;
                case rt::MissedTickBehavior::Delay:
                    // One period after the tick's instant, or after the moment it was taken.
                    EXPECT_GE(next, s + P);
                    EXPECT_LE(next, t.fired[i] + P);
                    break;
            }
        }
        switch (c.mode) {
            case rt::MissedTickBehavior::Burst:
                // The ticks missed in the stall come back to back: each is ready as soon as
                // it is asked for, without waiting for its period.
                EXPECT_EQ(t.scheduled[1], P);
                EXPECT_TRUE(t.due_before[2]);
                EXPECT_TRUE(t.due_before[3]);
                break;
            case rt::MissedTickBehavior::Skip:
                // The ticks missed in the stall are dropped: the next one lies after it.
                EXPECT_GT(t.scheduled[2], t.stall_end);
                break;
            case rt::MissedTickBehavior::Delay:
                // The next tick counts a period from when the late tick was taken (after the
                // stall), off the original schedule.
                EXPECT_GE(t.scheduled[2], t.stall_end + P);
                EXPECT_NE(t.scheduled[2] % P, Clock::duration::zero());
                break;
        }
    }
}

TEST_F(RtTest, IntervalResetPushesTheNextTickOnePeriodOut) {
    run([]() -> awaitable<void> {
        const auto P = std::chrono::duration_cast<Clock::duration>(80ms);
        rt::Interval iv(co_await executor(), P);
        (void)co_await iv.tick();
        co_await rt::sleep(50ms);
        const auto reset_at = Clock::now();
        iv.reset();
        auto s = co_await iv.tick();
        EXPECT_GE(s, reset_at + P);
        EXPECT_GE(Clock::now(), reset_at + P);
    }());
}

TEST_F(RtTest, IntervalIsDueOnceItsNextTickHasPassed) {
    run([]() -> awaitable<void> {
        rt::Interval hourly(co_await executor(), 1h);
        EXPECT_TRUE(hourly.due());  // the first tick is due at once
        (void)co_await hourly.tick();
        EXPECT_FALSE(hourly.due());  // taken: the next one is a period away
        rt::Interval quick(co_await executor(), 20ms);
        (void)co_await quick.tick();
        co_await rt::sleep(60ms);
        EXPECT_TRUE(quick.due());
        (void)co_await quick.tick();  // served at once
    }());
}

// On a stepped clock an interval keeps its schedule on that clock's time, and a tick or a
// sleep waits until a step of the clock reaches its instant; an abort ends such a wait (see
// AbortStopsATaskAtItsSuspensionPoint).
TEST_F(RtTest, IntervalAndSleepOnASteppedClockFollowTheClocksSteps) {
    const auto P = std::chrono::duration_cast<Clock::duration>(10s);
    rt::SteppedClock clock;
    // Spawns `wait`, which must end only once the clock has moved `step` on; steps the clock
    // there in two, once the task waits on it, and says what the task read when it ended. After
    // the step short of the instant the task is seen to have taken that step's wake-up (it
    // waits on, or it ended) before it is checked to be still waiting.
    auto stepped_through = [&clock](awaitable<void> wait,
                                    Clock::duration step) -> awaitable<Clock::time_point> {
        auto ended_at = std::make_shared<std::atomic<Clock::rep>>(0);
        auto h = rt::spawn(co_await executor(),
                           [](awaitable<void> w, rt::SteppedClock* c,
                              std::shared_ptr<std::atomic<Clock::rep>> at) -> awaitable<void> {
                               co_await std::move(w);
                               at->store(c->monotonic().time_since_epoch().count());
                           }(std::move(wait), &clock, ended_at));
        const auto give_up = Clock::now() + 30s;  // each wait below is for milliseconds of work
        while (clock.waiting() == 0 && Clock::now() < give_up) co_await rt::sleep(1ms);
        clock.advance(step - 1ns);
        while (clock.waiting_past_last_step() == 0 && !h.is_finished() && Clock::now() < give_up)
            co_await rt::sleep(1ms);
        EXPECT_FALSE(h.is_finished());
        EXPECT_EQ(clock.waiting_past_last_step(), 1u) << "the task never seen to wait on";
        clock.advance(1ns);
        EXPECT_TRUE(co_await h.join_for(30s));
        co_return Clock::time_point(Clock::duration(ended_at->load()));
    };
    run([&]() -> awaitable<void> {
        rt::Interval iv(co_await executor(), clock, P, rt::MissedTickBehavior::Skip);
        const auto origin = co_await iv.tick();  // at once, at the clock's time
        EXPECT_EQ(origin, clock.monotonic());
        EXPECT_FALSE(iv.due());
        Clock::time_point second{};
        auto tick = [](rt::Interval* i, Clock::time_point* s) -> awaitable<void> {
            *s = co_await i->tick();
        };
        EXPECT_EQ(co_await stepped_through(tick(&iv, &second), P), origin + P);
        EXPECT_EQ(second, origin + P);
        // Three ticks missed (the clock at 4.5 periods): the late one is served at once and
        // the schedule goes on at its next instant, 5 periods.
        clock.advance(P * 7 / 2);
        EXPECT_TRUE(iv.due());
        EXPECT_EQ(co_await iv.tick(), origin + 2 * P);
        EXPECT_FALSE(iv.due());
        EXPECT_EQ(co_await stepped_through(tick(&iv, &second), P / 2), origin + 5 * P);
        EXPECT_EQ(second, origin + 5 * P);
        // A sleep on the clock lasts the clock's time, whatever the wall clock does.
        const auto from = clock.monotonic();
        EXPECT_EQ(co_await stepped_through(rt::sleep(clock, 1h), 1h), from + 1h);
    }());
}

// ---- Notify ---------------------------------------------------------------------------

TEST_F(RtTest, NotifyStoresOnePermitAndWakesAWaiter) {
    run([]() -> awaitable<void> {
        rt::Notify n;
        n.notify_one();
        n.notify_one();  // permits do not accumulate
        auto first = co_await rt::timeout(n.notified(), 30s);
        EXPECT_TRUE(first.has_value()) << "stored permit is consumed at once";
        auto second = co_await rt::timeout(n.notified(), 50ms);
        EXPECT_FALSE(second.has_value()) << "only one permit is stored";

        // A waiting task is woken (from another thread) and no permit is left behind.
        auto ex = co_await executor();
        std::atomic<int> waiting{0};
        auto wait = [](rt::Notify nn, std::atomic<int>* w) { return counted(w, nn.notified()); };
        auto h = rt::spawn(ex, wait(n, &waiting));
        {
            auto v1 = co_await h.join_for(30ms);
            EXPECT_FALSE(v1);
        }
        {
            const bool in_wait = co_await reached(waiting, 1);
            CO_ASSERT_TRUE(in_wait);
        }
        std::thread([n] { n.notify_one(); }).join();
        {
            auto v2 = co_await h.join_for(30s);
            EXPECT_TRUE(v2);
        }
        {
            auto v3 = co_await rt::timeout(n.notified(), 30ms);
            EXPECT_FALSE(v3.has_value());
        }

        // notify_waiters wakes everyone waiting and stores nothing.
        auto a = rt::spawn(ex, wait(n, &waiting));
        auto b = rt::spawn(ex, wait(n, &waiting));
        {
            const bool in_wait = co_await reached(waiting, 3);
            CO_ASSERT_TRUE(in_wait);
        }
        n.notify_waiters();
        {
            auto v4 = co_await a.join_for(30s);
            EXPECT_TRUE(v4);
        }
        {
            auto v5 = co_await b.join_for(30s);
            EXPECT_TRUE(v5);
        }
        {
            auto v6 = co_await rt::timeout(n.notified(), 30ms);
            EXPECT_FALSE(v6.has_value());
        }
    }());
}

TEST_F(RtTest, NotifyWakeUpOfAnAbortedWaiterIsNotLost) {
    run([]() -> awaitable<void> {
        auto ex = co_await executor();
        rt::Notify n;
        std::atomic<int> waiting{0};
        auto waiter = rt::spawn(ex, counted(&waiting, n.notified()));
        const bool in_wait = co_await reached(waiting, 1);
        CO_ASSERT_TRUE(in_wait);
        // Wake it and abort it at once. Whichever wins, the wake-up is neither lost nor
        // doubled: the waiter consumed it, or it is left for the next notified().
        n.notify_one();
        waiter.abort();
        auto joined = co_await waiter.join();
        auto later = co_await rt::timeout(n.notified(), 200ms);
        EXPECT_NE(joined.has_value(), later.has_value());
    }());
}

TEST_F(RtTest, CancellationTokenParentChildTable) {
    struct Case {
        const char* name;
        int cancel;  // 0 = root, 1 = child, 2 = grandchild
        bool root, child, grandchild, sibling;
    };
    for (auto c :
         {Case{"root", 0, true, true, true, true}, Case{"child", 1, false, true, true, false},
          Case{"grandchild", 2, false, false, true, false}}) {
        SCOPED_TRACE(c.name);
        rt::CancellationToken root;
        auto child = root.child_token();
        auto grandchild = child.child_token();
        auto sibling = root.child_token();
        rt::CancellationToken clone = child;  // copies share the flag
        (c.cancel == 0 ? root : c.cancel == 1 ? clone : grandchild).cancel();
        EXPECT_EQ(root.is_cancelled(), c.root);
        EXPECT_EQ(child.is_cancelled(), c.child);
        EXPECT_EQ(grandchild.is_cancelled(), c.grandchild);
        EXPECT_EQ(sibling.is_cancelled(), c.sibling);
    }
    rt::CancellationToken done;
    done.cancel();
    EXPECT_TRUE(done.child_token().is_cancelled()) << "child of a cancelled token starts cancelled";
}

TEST_F(RtTest, CancelledCompletesWhenCancelledFromAnotherThread) {
    run([]() -> awaitable<void> {
        rt::CancellationToken root;
        auto child = root.child_token();
        auto ex = co_await executor();
        std::atomic<int> waiting{0};
        std::vector<rt::TaskHandle<void>> waiters;
        for (int i = 0; i < 3; ++i)
            waiters.push_back(rt::spawn(ex, counted(&waiting, child.cancelled())));
        const bool in_wait = co_await reached(waiting, 3);
        CO_ASSERT_TRUE(in_wait);
        for (auto& w : waiters) EXPECT_FALSE(w.is_finished());
        std::thread([root] { root.cancel(); }).join();
        for (auto& w : waiters) {
            auto v7 = co_await w.join_for(30s);
            EXPECT_TRUE(v7);
        }
        // Already cancelled: completes at once.
        {
            auto v8 = co_await rt::timeout(child.cancelled(), 30s);
            EXPECT_TRUE(v8.has_value());
        }
    }());
}

// ---- tasks ----------------------------------------------------------------------------

TEST_F(RtTest, AbortStopsATaskAtItsSuspensionPoint) {
    // Each wait bumps `waiting` right before the suspension point that the abort is to hit.
    using Wait = std::function<awaitable<void>(std::atomic<int> * waiting)>;
    rt::Notify notify;
    rt::CancellationToken token;
    rt::Channel<int> channel(1);
    const rt::SteppedClock stepped;
    struct Case {
        const char* name;
        Wait wait;
    };
    std::vector<Case> cases = {
        {"sleep", [](std::atomic<int>* w) { return counted(w, rt::sleep(30s)); }},
        {"sleep on a stepped clock",
         [&stepped](std::atomic<int>* w) { return counted(w, rt::sleep(stepped, 30s)); }},
        {"notify", [notify](std::atomic<int>* w) { return counted(w, notify.notified()); }},
        {"token", [token](std::atomic<int>* w) { return counted(w, token.cancelled()); }},
        {"channel",
         [channel](std::atomic<int>* w) -> awaitable<void> {
             ++*w;
             (void)co_await channel.recv();
         }},
        {"interval",
         [](std::atomic<int>* w) -> awaitable<void> {
             rt::Interval iv(co_await executor(), 30s);
             (void)co_await iv.tick();
             ++*w;
             (void)co_await iv.tick();
         }},
        {"interval on a stepped clock",
         [&stepped](std::atomic<int>* w) -> awaitable<void> {
             rt::Interval iv(co_await executor(), stepped, 30s);
             (void)co_await iv.tick();
             ++*w;
             (void)co_await iv.tick();
         }},
        {"join",
         [](std::atomic<int>* w) -> awaitable<void> {
             auto inner = rt::spawn(co_await executor(), rt::sleep(30s));
             ++*w;
             (void)co_await inner.join();
         }},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::atomic<bool> passed{false};
        std::atomic<bool> dropped{false};
        std::atomic<int> waiting{0};
        run([&]() -> awaitable<void> {
            auto h = rt::spawn(co_await executor(),
                               [](Wait w, std::atomic<int>* wt, std::atomic<bool>* p,
                                  std::atomic<bool>* d) -> awaitable<void> {
                                   DropFlag guard{d};
                                   co_await w(wt);
                                   p->store(true);
                               }(c.wait, &waiting, &passed, &dropped));
            const bool in_wait = co_await reached(waiting, 1);
            CO_ASSERT_TRUE(in_wait);
            EXPECT_FALSE(h.is_finished());
            std::thread([&h] { h.abort(); }).join();  // from a foreign thread
            {
                auto v9 = co_await h.join_for(30s);
                CO_ASSERT_TRUE(v9);
            }
            auto r = co_await h.join();
            CO_ASSERT_FALSE(r.has_value());
            EXPECT_TRUE(r.error().is_aborted());
            EXPECT_EQ(r.error().to_string(), "task was aborted");
        }());
        EXPECT_FALSE(passed.load()) << "no code after the suspension point runs";
        EXPECT_TRUE(dropped.load());
    }
}

TEST_F(RtTest, AbortedTaskThatSwallowsTheErrorStopsAtItsNextAwait) {
    std::atomic<int> awaits_after_abort{0};
    std::atomic<int> waiting{0};
    run([&]() -> awaitable<void> {
        auto h = rt::spawn(co_await executor(),
                           [](std::atomic<int>* after, std::atomic<int>* w) -> awaitable<void> {
                               for (;;) {
                                   try {
                                       ++*w;
                                       co_await rt::sleep(30s);
                                   } catch (...) {
                                       // A careless task that ignores the error...
                                   }
                                   ++*after;
                                   co_await rt::sleep(1ms);  // ...still ends here
                                   ++*after;
                               }
                           }(&awaits_after_abort, &waiting));
        const bool in_wait = co_await reached(waiting, 1);
        CO_ASSERT_TRUE(in_wait);
        h.abort();
        {
            auto v10 = co_await h.join_for(30s);
            EXPECT_TRUE(v10);
        }
    }());
    EXPECT_EQ(awaits_after_abort.load(), 1);
}

TEST_F(RtTest, JoinForAndJoinResults) {
    run([]() -> awaitable<void> {
        auto ex = co_await executor();
        auto quick = rt::spawn(ex, []() -> awaitable<int> {
            co_await rt::sleep(20ms);
            co_return 42;
        }());
        {
            auto v11 = co_await quick.join_for(30s);
            CO_ASSERT_TRUE(v11);
        }
        EXPECT_TRUE(quick.is_finished());
        auto v = co_await quick.join();
        CO_ASSERT_TRUE(v.has_value());
        EXPECT_EQ(*v, 42);

        auto slow = rt::spawn(ex, rt::sleep(30s));
        {
            auto v12 = co_await slow.join_for(50ms);
            EXPECT_FALSE(v12);
        }
        EXPECT_FALSE(slow.is_finished()) << "a wait that runs out leaves the task running";
        slow.abort();
        {
            auto v13 = co_await slow.join_for(30s);
            EXPECT_TRUE(v13);
        }

        auto failing = rt::spawn(ex, []() -> awaitable<void> {
            co_await rt::sleep(1ms);
            throw std::runtime_error("broken");
        }());
        auto r = co_await failing.join();
        CO_ASSERT_FALSE(r.has_value());
        EXPECT_FALSE(r.error().is_aborted());
        EXPECT_EQ(r.error().to_string(), "task failed: broken");

        // Abort after the end changes nothing.
        auto done = rt::spawn(ex, []() -> awaitable<int> { co_return 1; }());
        {
            auto v14 = co_await done.join_for(30s);
            EXPECT_TRUE(v14);
        }
        done.abort();
        {
            auto v15 = co_await done.join();
            EXPECT_EQ(*v15, 1);
        }
    }());
}

TEST_F(RtTest, DroppedHandleLeavesTheTaskRunning) {
    std::atomic<bool> ran{false};
    run([&]() -> awaitable<void> {
        rt::Notify done;
        {
            auto h = rt::spawn(co_await executor(),
                               [](std::atomic<bool>* r, rt::Notify d) -> awaitable<void> {
                                   co_await rt::sleep(30ms);
                                   r->store(true);
                                   d.notify_one();
                               }(&ran, done));
        }
        {
            auto v16 = co_await rt::timeout(done.notified(), 30s);
            EXPECT_TRUE(v16.has_value());
        }
    }());
    EXPECT_TRUE(ran.load());
}

// ---- Channel --------------------------------------------------------------------------

TEST_F(RtTest, ChannelFullAndClose) {
    run([]() -> awaitable<void> {
        auto ex = co_await executor();
        rt::Channel<std::string> ch(2);
        EXPECT_TRUE(ch.try_send("a"));
        EXPECT_TRUE(ch.try_send("b"));
        std::string c = "c";
        EXPECT_FALSE(ch.try_send(c)) << "full";
        EXPECT_EQ(c, "c") << "a refused value is left alone";

        // send waits while full and completes once there is room.
        std::atomic<int> waiting{0};
        auto sender = rt::spawn(
            ex, [](rt::Channel<std::string> chan, std::atomic<int>* w) -> awaitable<bool> {
                ++*w;
                co_return co_await chan.send("c");
            }(ch, &waiting));
        {
            auto v17 = co_await sender.join_for(50ms);
            EXPECT_FALSE(v17);
        }
        {
            const bool in_wait = co_await reached(waiting, 1);
            CO_ASSERT_TRUE(in_wait);
        }
        {
            auto v18 = co_await ch.recv();
            EXPECT_EQ(*v18, "a");
        }
        {
            auto v19 = co_await sender.join_for(30s);
            CO_ASSERT_TRUE(v19);
        }
        {
            auto v20 = co_await sender.join();
            EXPECT_TRUE(*v20);
        }

        // Close: queued items are still delivered, then nullopt; sends are refused.
        ch.close();
        EXPECT_FALSE(ch.try_send("d"));
        {
            auto v21 = co_await ch.send("d");
            EXPECT_FALSE(v21);
        }
        {
            auto v22 = co_await ch.recv();
            EXPECT_EQ(*v22, "b");
        }
        {
            auto v23 = co_await ch.recv();
            EXPECT_EQ(*v23, "c");
        }
        {
            auto v24 = co_await ch.recv();
            EXPECT_FALSE(v24.has_value());
        }

        // A receiver waiting on an empty channel wakes with nullopt on close; a sender
        // waiting on a full one wakes with false.
        rt::Channel<int> empty(1);
        auto rx = rt::spawn(
            ex, [](rt::Channel<int> chan, std::atomic<int>* w) -> awaitable<std::optional<int>> {
                ++*w;
                co_return co_await chan.recv();
            }(empty, &waiting));
        rt::Channel<int> full(1);
        EXPECT_TRUE(full.try_send(1));
        auto tx = rt::spawn(ex, [](rt::Channel<int> chan, std::atomic<int>* w) -> awaitable<bool> {
            ++*w;
            co_return co_await chan.send(2);
        }(full, &waiting));
        {
            const bool in_wait = co_await reached(waiting, 3);
            CO_ASSERT_TRUE(in_wait);
        }
        empty.close();
        full.close();
        {
            auto v25 = co_await rx.join_for(30s);
            CO_ASSERT_TRUE(v25);
        }
        {
            auto v26 = co_await tx.join_for(30s);
            CO_ASSERT_TRUE(v26);
        }
        {
            auto v27 = co_await rx.join();
            EXPECT_FALSE(v27->has_value());
        }
        {
            auto v28 = co_await tx.join();
            EXPECT_FALSE(*v28);
        }
    }());
}

TEST_F(RtTest, ChannelManyProducersDeliverEverythingInOrderPerProducer) {
    constexpr int kProducers = 4, kItems = 2000;
    run([]() -> awaitable<void> {
        auto ex = co_await executor();
        rt::Channel<std::pair<int, int>> ch(8);
        std::vector<rt::TaskHandle<void>> producers;
        for (int p = 0; p < kProducers; ++p)
            producers.push_back(
                rt::spawn(ex, [](rt::Channel<std::pair<int, int>> c, int id) -> awaitable<void> {
                    for (int i = 0; i < kItems; ++i) {
                        auto v29 = co_await c.send({id, i});
                        EXPECT_TRUE(v29);
                    }
                }(ch, p)));
        std::vector<int> next(kProducers, 0);
        for (int n = 0; n < kProducers * kItems; ++n) {
            auto item = co_await ch.recv();
            EXPECT_TRUE(item.has_value());
            if (!item) break;
            EXPECT_EQ(item->second, next[static_cast<std::size_t>(item->first)]++);
        }
        for (auto& p : producers) {
            auto v30 = co_await p.join_for(30s);
            EXPECT_TRUE(v30);
        }
        EXPECT_EQ(ch.size(), 0u);
    }());
}

// ---- timeout / sleep ------------------------------------------------------------------

// "At once" is well before the limit: a quarter of it (15 s) for 5 ms of work.
TEST_F(RtTest, TimeoutSurfacesInnerResultsAtOnce) {
    run([]() -> awaitable<void> {
        const auto limit = 60s;
        // An inner error value comes back at once.
        auto t0 = Clock::now();
        auto failing = co_await rt::timeout(
            []() -> awaitable<tl::expected<int, std::string>> {
                co_await rt::sleep(5ms);
                co_return tl::unexpected(std::string("refused"));
            }(),
            limit);
        CO_ASSERT_TRUE(failing.has_value());
        EXPECT_EQ(failing->error(), "refused");
        EXPECT_LT(Clock::now() - t0, limit / 4);

        // An inner exception is rethrown at once, not held until the deadline.
        t0 = Clock::now();
        bool caught = false;
        try {
            (void)co_await rt::timeout(
                []() -> awaitable<int> {
                    co_await rt::sleep(5ms);
                    throw std::runtime_error("inner");
                }(),
                limit);
        } catch (const std::runtime_error& e) {
            caught = std::string(e.what()) == "inner";
        }
        EXPECT_TRUE(caught);
        EXPECT_LT(Clock::now() - t0, limit / 4);

        // A value in time.
        auto ok = co_await rt::timeout(
            []() -> awaitable<int> {
                co_await rt::sleep(5ms);
                co_return 5;
            }(),
            limit);
        CO_ASSERT_TRUE(ok.has_value());
        EXPECT_EQ(*ok, 5);

        // Too slow: TimedOut, and the inner operation is cancelled at its suspension point.
        bool after = false;
        auto slow = co_await rt::timeout(
            [](bool* a) -> awaitable<void> {
                co_await rt::sleep(30s);
                *a = true;
            }(&after),
            30ms);
        EXPECT_FALSE(slow.has_value());
        EXPECT_FALSE(after);
        EXPECT_EQ(slow.error().to_string(), "operation timed out");
    }());
}

TEST_F(RtTest, TimeoutInsideAnAbortedTaskEndsTheTask) {
    run([]() -> awaitable<void> {
        std::atomic<int> waiting{0};
        auto h = rt::spawn(co_await executor(), [](std::atomic<int>* w) -> awaitable<void> {
            (void)co_await rt::timeout(counted(w, rt::sleep(30s)), 20s);
        }(&waiting));
        const bool in_wait = co_await reached(waiting, 1);
        CO_ASSERT_TRUE(in_wait);
        h.abort();
        {
            auto v31 = co_await h.join_for(30s);
            CO_ASSERT_TRUE(v31);
        }
        auto r = co_await h.join();
        CO_ASSERT_FALSE(r.has_value());
        EXPECT_TRUE(r.error().is_aborted());
    }());
}

TEST_F(RtTest, SemaphoreLimitsHoldersAndAnAbortedWaiterTakesNoPermit) {
    run([]() -> awaitable<void> {
        const auto ex = co_await executor();
        rt::Semaphore sem(2);
        std::atomic<int> inside{0};
        std::atomic<int> peak{0};
        std::vector<rt::TaskHandle<void>> tasks;
        for (int i = 0; i < 6; ++i) {
            tasks.push_back(rt::spawn(
                ex,
                [](rt::Semaphore s, std::atomic<int>* in, std::atomic<int>* pk) -> awaitable<void> {
                    auto permit = co_await s.acquire();
                    const int now = ++*in;
                    int seen = pk->load();
                    while (now > seen && !pk->compare_exchange_weak(seen, now)) {
                    }
                    co_await rt::sleep(10ms);
                    --*in;
                }(sem, &inside, &peak)));
        }
        for (auto& t : tasks) (void)co_await t.join();
        EXPECT_EQ(peak.load(), 2);
        EXPECT_EQ(sem.available_permits(), 2u);

        // Both permits held: a waiter that is aborted leaves the count alone, and a
        // released permit goes to the next waiter.
        auto a = sem.try_acquire();
        auto b = sem.try_acquire();
        CO_ASSERT_TRUE(a && b);
        EXPECT_FALSE(sem.try_acquire().has_value());
        std::atomic<int> waiting{0};
        auto aborted = rt::spawn(ex, [](rt::Semaphore s, std::atomic<int>* w) -> awaitable<void> {
            ++*w;
            auto p = co_await s.acquire();
        }(sem, &waiting));
        std::atomic<bool> got{false};
        auto waiter = rt::spawn(
            ex, [](rt::Semaphore s, std::atomic<int>* w, std::atomic<bool>* g) -> awaitable<void> {
                ++*w;
                auto p = co_await s.acquire();
                g->store(true);
            }(sem, &waiting, &got));
        const bool in_wait = co_await reached(waiting, 2);
        CO_ASSERT_TRUE(in_wait);
        aborted.abort();
        (void)co_await aborted.join();
        a->release();
        {
            auto handed_on = co_await waiter.join_for(30s);
            EXPECT_TRUE(handed_on) << "the released permit went to the waiter";
        }
        EXPECT_TRUE(got.load());
        b.reset();
        EXPECT_EQ(sem.available_permits(), 2u);
    }());
}
