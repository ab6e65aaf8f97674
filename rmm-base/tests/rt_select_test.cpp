// Race helpers: the winner's exception surfaces at once (while the other branch would still
// wait for a long time), losers are cancelled and waited for before `first_of` returns, a
// loser's exception is dropped, and sleep_or_cancelled tells a cancel from a time-out.
#include "rt_waits.hpp"

#include <rmm_base/rt.hpp>
#include <rmm_base/rt/select.hpp>

#include <gtest/gtest.h>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include <atomic>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>

namespace rt = rmm_base::rt;
using boost::asio::awaitable;
using namespace std::chrono_literals;
using Clock = rt::Clock;
using rt_waits::counted;
using rt_waits::reached;

namespace {

// Far longer than any test may take: a race that waits for such a branch shows as a hang.
constexpr auto kLong = 60s;
// Generous bound for "at once" on a shared, noisy machine.
constexpr auto kPrompt = 30s;

class RtSelectTest : public ::testing::Test {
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

// What happened to a branch.
struct Seen {
    std::atomic<bool> finished{false};
    std::atomic<bool> aborted{false};  // its wait ended with operation_aborted
};

// Sleeps `d`; records whether it finished or was cancelled (and then rethrows).
awaitable<void> sleeper(Clock::duration d, Seen* seen) {
    try {
        co_await rt::sleep(d);
    } catch (const boost::system::system_error& e) {
        if (e.code() == boost::asio::error::operation_aborted) seen->aborted.store(true);
        throw;
    }
    seen->finished.store(true);
}

awaitable<void> fail_after(Clock::duration d, std::string what) {
    co_await rt::sleep(d);
    throw std::runtime_error(what);
}

struct RaceOutcome {
    std::string error;  // what() of the exception that surfaced, or empty
    std::size_t index = 99;
    Clock::duration took{};
    bool loser_aborted_on_return = false;
};

}  // namespace

TEST_F(RtSelectTest, WinnersExceptionSurfacesAtOnceAndTheLoserIsCancelled) {
    Seen loser;
    const RaceOutcome out = run([](Seen* l) -> awaitable<RaceOutcome> {
        RaceOutcome o;
        const auto start = Clock::now();
        try {
            auto race = rt::first_of(fail_after(20ms, "branch failed"), sleeper(kLong, l));
            o.index = co_await std::move(race);
        } catch (const std::runtime_error& e) {
            o.error = e.what();
        }
        o.took = Clock::now() - start;
        o.loser_aborted_on_return = l->aborted.load();
        co_return o;
    }(&loser));
    EXPECT_EQ(out.error, "branch failed");
    EXPECT_LT(out.took, kPrompt);
    EXPECT_TRUE(out.loser_aborted_on_return)
        << "the loser is cancelled and waited for before first_of returns";
    EXPECT_FALSE(loser.finished.load());
}

TEST_F(RtSelectTest, FirstToFinishWinsAndALosersExceptionIsDropped) {
    struct Case {
        const char* name;
        int winner;  // which of the three branches finishes first
    };
    for (const Case c : {Case{"first", 0}, Case{"middle", 1}, Case{"last", 2}}) {
        SCOPED_TRACE(c.name);
        Seen seen[3];
        const RaceOutcome out = run([](Seen* s, int w) -> awaitable<RaceOutcome> {
            RaceOutcome o;
            const auto start = Clock::now();
            auto d = [w](int i) { return i == w ? Clock::duration(10ms) : Clock::duration(kLong); };
            try {
                // The losers rethrow operation_aborted when cancelled: dropped, not surfaced.
                auto race =
                    rt::first_of(sleeper(d(0), &s[0]), sleeper(d(1), &s[1]), sleeper(d(2), &s[2]));
                o.index = co_await std::move(race);
            } catch (const std::exception& e) {
                o.error = e.what();
            }
            o.took = Clock::now() - start;
            co_return o;
        }(seen, c.winner));
        EXPECT_EQ(out.error, "");
        EXPECT_EQ(out.index, static_cast<std::size_t>(c.winner));
        EXPECT_LT(out.took, kPrompt);
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(seen[i].finished.load(), i == c.winner) << i;
            EXPECT_EQ(seen[i].aborted.load(), i != c.winner) << i;
        }
    }
}

TEST_F(RtSelectTest, SleepOrCancelledTellsACancelFromATimeOut) {
    struct Outcome {
        bool cancelled_midway = false;
        Clock::duration midway_took{};
        bool timed_out = true;
        Clock::duration timeout_took{};
        bool cancelled_on_entry = false;
        Clock::duration entry_took{};
    };
    const Outcome out = run([]() -> awaitable<Outcome> {
        Outcome o;
        auto ex = co_await boost::asio::this_coro::executor;

        // Cancelled by another task while waiting a long time: true, promptly. The canceller
        // runs only while this root is suspended (its strand is nested in the root's), so once
        // it sees `entering` the root waits in sleep_or_cancelled, its first suspension after.
        rt::CancellationToken token;
        std::atomic<int> entering{0};
        auto canceller = [](rt::CancellationToken t, const std::atomic<int>* e) -> awaitable<void> {
            const bool entered = co_await reached(*e, 1);
            if (entered) t.cancel();
        };
        auto cancel_task = rt::spawn(ex, canceller(token, &entering));
        auto start = Clock::now();
        ++entering;
        auto midway = rt::sleep_or_cancelled(kLong, token);
        o.cancelled_midway = co_await std::move(midway);
        o.midway_took = Clock::now() - start;
        auto joined = cancel_task.join_for(kPrompt);
        (void)co_await std::move(joined);

        // Never cancelled: false once the time is up.
        rt::CancellationToken quiet;
        start = Clock::now();
        auto timed = rt::sleep_or_cancelled(30ms, quiet);
        o.timed_out = co_await std::move(timed);
        o.timeout_took = Clock::now() - start;

        // Already cancelled on entry: true without waiting.
        start = Clock::now();
        auto entry = rt::sleep_or_cancelled(kLong, token);
        o.cancelled_on_entry = co_await std::move(entry);
        o.entry_took = Clock::now() - start;
        co_return o;
    }());
    EXPECT_TRUE(out.cancelled_midway);
    EXPECT_LT(out.midway_took, kPrompt);
    EXPECT_FALSE(out.timed_out);
    EXPECT_GE(out.timeout_took, 30ms);
    EXPECT_TRUE(out.cancelled_on_entry);
    EXPECT_LT(out.entry_took, kPrompt);
}

TEST_F(RtSelectTest, WaitUntilAPassedInstantEndsAtOnce) {
    const std::size_t which = run([]() -> awaitable<std::size_t> {
        rt::CancellationToken never;
        auto race = rt::first_of(rt::wait_cancelled(never), rt::wait_until(Clock::now() - 1h));
        co_return co_await std::move(race);
    }());
    EXPECT_EQ(which, 1u);
}

// A waiting cancellation branch that loses ends without an exception; a task aborted while
// it races still ends as aborted, whichever branch ends first, and runs nothing after the race.
TEST_F(RtSelectTest, ALosingCancellationWaitEndsQuietlyAndAnAbortStillEndsTheRacer) {
    struct Outcome {
        bool woken = true;        // what the losing wait returned
        std::size_t which = 99;   // the race it lost
        bool after_race = false;  // the aborted racer went on past its race
        bool finished = false;    // the aborted racer ended
    };
    const Outcome out = run([]() -> awaitable<Outcome> {
        Outcome o;
        auto ex = co_await boost::asio::this_coro::executor;
        rt::CancellationToken never;
        auto branch = [](rt::CancellationToken t, bool* woken) -> awaitable<void> {
            *woken = co_await t.cancelled_unless_aborted();
        };
        auto race = rt::first_of(branch(never, &o.woken), rt::sleep_for(10ms));
        o.which = co_await std::move(race);

        std::atomic<int> waiting{0};
        auto racer = [](rt::CancellationToken t, std::atomic<int>* w,
                        bool* after) -> awaitable<void> {
            auto r = rt::first_of(counted(w, rt::wait_cancelled(t)), rt::sleep_for(kLong));
            (void)co_await std::move(r);
            *after = true;
        };
        auto task = rt::spawn(ex, racer(never, &waiting, &o.after_race));
        const bool in_race = co_await reached(waiting, 1);
        if (!in_race) co_return o;
        task.abort();
        auto joined = task.join_for(kPrompt);
        o.finished = co_await std::move(joined);
        co_return o;
    }());
    EXPECT_EQ(out.which, 1u);
    EXPECT_FALSE(out.woken);
    EXPECT_TRUE(out.finished);
    EXPECT_FALSE(out.after_race);
}

namespace {

// What a quiet wait returned, and whether its branch went on past it.
struct QuietEnd {
    int returned = -1;  // -1: the wait never returned (it threw or is still waiting)
    bool went_on = false;
};

awaitable<void> quiet_notified(rt::Notify n, QuietEnd* e) {
    const bool woken = co_await n.notified_unless_aborted();
    e->returned = woken ? 1 : 0;
    e->went_on = true;
}

awaitable<void> quiet_recv(rt::Channel<int> ch, std::optional<int>* out, QuietEnd* e) {
    const bool received = co_await ch.recv_unless_aborted(*out);
    e->returned = received ? 1 : 0;
    e->went_on = true;
}

awaitable<void> quiet_sleep(Clock::duration d, QuietEnd* e) {
    const bool slept = co_await rt::sleep_unless_aborted(d);
    e->returned = slept ? 1 : 0;
    e->went_on = true;
}

}  // namespace

// A losing Notify wait, channel receive or sleep ends without an exception and takes nothing
// (a later notification or item is still there for the next wait); as the winner each gives
// what it waited for.
TEST_F(RtSelectTest, LosingNotifyReceiveAndSleepWaitsEndQuietlyAndTakeNothing) {
    struct Outcome {
        QuietEnd notify_lost, notify_won, recv_lost, recv_won, recv_closed, sleep_lost, sleep_won;
        std::size_t notify_lost_which = 99, recv_lost_which = 99, sleep_lost_which = 99;
        std::optional<int> lost_item, won_item, closed_item{-1};
        bool permit_kept = false;
        std::optional<int> item_kept;
    };
    const Outcome out = run([]() -> awaitable<Outcome> {
        Outcome o;
        rt::Notify n;
        auto a = rt::first_of(quiet_notified(n, &o.notify_lost), rt::sleep_for(10ms));
        o.notify_lost_which = co_await std::move(a);
        n.notify_one();  // nobody waits now: kept as the permit
        auto kept = rt::timeout(n.notified(), kPrompt);
        o.permit_kept = (co_await std::move(kept)).has_value();
        n.notify_one();
        auto b = rt::first_of(quiet_notified(n, &o.notify_won), rt::sleep_for(kLong));
        (void)co_await std::move(b);

        rt::Channel<int> ch(4);
        auto c = rt::first_of(quiet_recv(ch, &o.lost_item, &o.recv_lost), rt::sleep_for(10ms));
        o.recv_lost_which = co_await std::move(c);
        (void)ch.try_send(7);
        auto d = rt::first_of(quiet_recv(ch, &o.won_item, &o.recv_won), rt::sleep_for(kLong));
        (void)co_await std::move(d);
        (void)ch.try_send(8);
        o.item_kept = ch.try_recv();
        ch.close();
        auto e = rt::first_of(quiet_recv(ch, &o.closed_item, &o.recv_closed), rt::sleep_for(kLong));
        (void)co_await std::move(e);

        auto f = rt::first_of(quiet_sleep(kLong, &o.sleep_lost), rt::sleep_for(10ms));
        o.sleep_lost_which = co_await std::move(f);
        auto g = rt::first_of(quiet_sleep(10ms, &o.sleep_won), rt::sleep_for(kLong));
        (void)co_await std::move(g);
        co_return o;
    }());
    EXPECT_EQ(out.notify_lost_which, 1u);
    EXPECT_EQ(out.notify_lost.returned, 0);
    EXPECT_TRUE(out.permit_kept) << "the quiet loser left the queue of waiters";
    EXPECT_EQ(out.notify_won.returned, 1);

    EXPECT_EQ(out.recv_lost_which, 1u);
    EXPECT_EQ(out.recv_lost.returned, 0);
    EXPECT_FALSE(out.lost_item.has_value());
    EXPECT_EQ(out.recv_won.returned, 1);
    EXPECT_EQ(out.won_item, std::optional<int>(7));
    EXPECT_EQ(out.item_kept, std::optional<int>(8)) << "the quiet loser took no later item";
    EXPECT_EQ(out.recv_closed.returned, 1);
    EXPECT_FALSE(out.closed_item.has_value()) << "closed and empty: out is emptied";

    EXPECT_EQ(out.sleep_lost_which, 1u);
    EXPECT_EQ(out.sleep_lost.returned, 0);
    EXPECT_EQ(out.sleep_won.returned, 1);
}

// A task aborted while it races quiet waits (each of them, and the race helpers sleep_for and
// wait_until) still ends as aborted and runs nothing after its race.
TEST_F(RtSelectTest, AnAbortStillEndsARacerOfQuietWaits) {
    struct Case {
        const char* name;
        int kind;
    };
    for (const Case c : {Case{"notify", 0}, Case{"receive", 1}, Case{"sleep", 2},
                         Case{"sleep_for and wait_until", 3}}) {
        SCOPED_TRACE(c.name);
        struct Outcome {
            bool after_race = false;
            bool finished = false;
            bool aborted = false;
            QuietEnd branch;
        };
        const Outcome out = run([](int kind) -> awaitable<Outcome> {
            Outcome o;
            auto ex = co_await boost::asio::this_coro::executor;
            rt::Notify n;
            rt::Channel<int> ch(1);
            std::optional<int> item;
            std::atomic<int> waiting{0};
            auto racer = [](int k, rt::Notify nt, rt::Channel<int> chan, std::optional<int>* got,
                            std::atomic<int>* w, Outcome* res) -> awaitable<void> {
                if (k == 0) {
                    auto r = rt::first_of(counted(w, quiet_notified(nt, &res->branch)),
                                          rt::sleep_for(kLong));
                    (void)co_await std::move(r);
                } else if (k == 1) {
                    auto r = rt::first_of(counted(w, quiet_recv(chan, got, &res->branch)),
                                          rt::sleep_for(kLong));
                    (void)co_await std::move(r);
                } else if (k == 2) {
                    auto r = rt::first_of(counted(w, quiet_sleep(kLong, &res->branch)),
                                          rt::sleep_for(kLong));
                    (void)co_await std::move(r);
                } else {
                    auto r = rt::first_of(counted(w, rt::wait_until(Clock::now() + kLong)),
                                          rt::sleep_for(kLong));
                    (void)co_await std::move(r);
                }
                res->after_race = true;
            };
            auto task = rt::spawn(ex, racer(kind, n, ch, &item, &waiting, &o));
            const bool in_race = co_await reached(waiting, 1);
            if (!in_race) co_return o;
            task.abort();
            auto joined = rt::timeout(task.join(), kPrompt);
            auto j = co_await std::move(joined);
            o.finished = j.has_value();
            o.aborted = o.finished && !j->has_value() && j->error().is_aborted();
            co_return o;
        }(c.kind));
        EXPECT_TRUE(out.finished);
        EXPECT_TRUE(out.aborted);
        EXPECT_FALSE(out.after_race);
        if (c.kind < 3) {
            EXPECT_EQ(out.branch.returned, 0) << "the branch's own wait ended quietly";
        }
    }
}
