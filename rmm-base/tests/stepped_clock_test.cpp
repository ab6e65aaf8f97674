// The stepped clock's count of waits that have seen its last step: what a test waits for before
// it checks that a step short of an instant ended no wait.
#include <rmm_base/rt.hpp>
#include <rmm_base/rt/stepped_clock.hpp>

#include <gtest/gtest.h>
#include <boost/asio/this_coro.hpp>

#include <chrono>
#include <functional>
#include <memory>

namespace rt = rmm_base::rt;
using boost::asio::awaitable;
using namespace std::chrono_literals;

namespace {

// True once `done` holds; false when it has not within 30 s (milliseconds of work).
awaitable<bool> settled(std::function<bool()> done) {
    const auto give_up = rt::Clock::now() + 30s;
    while (!done()) {
        if (rt::Clock::now() > give_up) co_return false;
        co_await rt::sleep(1ms);
    }
    co_return true;
}

}  // namespace

// A wait is counted once it has read the clock after the last step and waits on: a step
// uncounts every wait until it has run again, and a registration that has not read the clock
// is not counted.
TEST(SteppedClock, CountsOnlyWaitsThatReadTheClockSinceItsLastStep) {
    auto runtime = rt::Runtime::create(rt::RuntimeOptions{4, 4});
    ASSERT_TRUE(runtime.has_value());
    rt::SteppedClock clock;
    (*runtime)->block_on([&clock]() -> awaitable<void> {
        const auto ex = co_await boost::asio::this_coro::executor;
        auto counted = [&clock](std::size_t n) { return clock.waiting_past_last_step() == n; };

        // A registration is counted once it has read the clock, until the next step.
        {
            const rt::SteppedClock::Watch unread(clock, rt::Notify{});
            EXPECT_EQ(clock.waiting(), 1u);
            EXPECT_EQ(clock.waiting_past_last_step(), 0u) << "counted before it read the clock";
            (void)unread.read();
            EXPECT_EQ(clock.waiting_past_last_step(), 1u);
            clock.advance(1s);
            EXPECT_EQ(clock.waiting_past_last_step(), 0u) << "counted before it saw the step";
        }
        EXPECT_EQ(clock.waiting(), 0u);

        // A wait on the clock: a sleep that reads the clock and waits for its instant. A step
        // wakes it through a post, so it runs again only once the root has suspended.
        auto a = rt::spawn(ex, rt::sleep(clock, 10s));
        EXPECT_TRUE(co_await settled([&] { return counted(1); })) << "a never seen to wait";
        EXPECT_EQ(clock.waiting(), 1u);

        // A step short of a's instant: a has not run since, so it is not counted.
        clock.advance(4s);
        EXPECT_EQ(clock.waiting(), 1u);
        EXPECT_EQ(clock.waiting_past_last_step(), 0u) << "a counted before it saw the step";
        // Once a has taken the step's wake-up, read the clock and waits on, it is.
        EXPECT_TRUE(co_await settled([&] { return counted(1) || a.is_finished(); }));
        EXPECT_FALSE(a.is_finished()) << "a ended 6 s before its instant";
        EXPECT_EQ(clock.waiting_past_last_step(), 1u);

        // A second wait, begun after the step, is counted beside a once it waits.
        auto b = rt::spawn(ex, rt::sleep(clock, 10s));
        EXPECT_TRUE(co_await settled([&] { return counted(2); })) << "b never seen to wait";
        EXPECT_EQ(clock.waiting(), 2u);

        // a's instant: a ends; b, 4 s short of its own, is uncounted until it has run again.
        clock.advance(6s);
        EXPECT_EQ(clock.waiting_past_last_step(), 0u) << "a wait counted before it saw the step";
        EXPECT_TRUE(co_await a.join_for(30s));
        EXPECT_TRUE(co_await settled([&] { return counted(1) || b.is_finished(); }));
        EXPECT_FALSE(b.is_finished()) << "b ended 4 s before its instant";
        EXPECT_EQ(clock.waiting(), 1u);

        // b's instant: nothing waits, nothing is counted.
        clock.advance(4s);
        EXPECT_TRUE(co_await b.join_for(30s));
        EXPECT_EQ(clock.waiting(), 0u);
        EXPECT_EQ(clock.waiting_past_last_step(), 0u);
    }());
}
