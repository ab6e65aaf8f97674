// The blocking pool: threads made as work arrives, up to the cap and no further; idle
// threads end and come back with new work; a stop waits for running jobs and drops queued
// ones. Jobs are posted through the runtime's executor type, as every caller does.
#include <rmm_base/rt.hpp>
#include <rmm_base/rt/blocking_pool.hpp>

#include <gtest/gtest.h>
#include <boost/asio/post.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>

namespace rt = rmm_base::rt;
using rt::detail::BlockingPool;
using namespace std::chrono_literals;

namespace {

// Threads of this process whose name is `name`.
int threads_named(const std::string& name) {
    int n = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream in(task.path() / "comm");
        std::string comm;
        std::getline(in, comm);
        if (comm == name) ++n;
    }
    return n;
}

// Waits (a bounded while) until `pred` holds.
template <class P>
bool eventually(P pred) {
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// Jobs that hold their thread until released.
struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    int arrived = 0;
    bool open = false;
    void hold() {
        std::unique_lock lk(mu);
        ++arrived;
        cv.notify_all();
        cv.wait(lk, [&] { return open; });
    }
    bool wait_arrived(int n) {
        std::unique_lock lk(mu);
        return cv.wait_for(lk, 10s, [&] { return arrived >= n; });
    }
    void release() {
        std::lock_guard lk(mu);
        open = true;
        cv.notify_all();
    }
};

struct DropFlag {
    std::atomic<bool>* flag;
    explicit DropFlag(std::atomic<bool>* f) : flag(f) {}
    DropFlag(DropFlag&& o) noexcept : flag(std::exchange(o.flag, nullptr)) {}
    ~DropFlag() {
        if (flag != nullptr) flag->store(true);
    }
};

}  // namespace

TEST(BlockingPool, GrowsOnDemandToItsCapAndNoFurther) {
    BlockingPool pool(3, 10s, "tst-grow");
    const rt::Executor ex = pool.executor();
    EXPECT_EQ(pool.threads(), 0u) << "no thread before there is work";

    Gate gate;
    // Three jobs at once: each gets a thread of its own right away (none waits behind
    // another, or the three never meet).
    for (int i = 0; i < 3; ++i) boost::asio::post(ex, [&gate] { gate.hold(); });
    ASSERT_TRUE(gate.wait_arrived(3)) << "jobs below the cap waited for a thread";
    EXPECT_EQ(pool.threads(), 3u);
    EXPECT_EQ(threads_named("tst-grow"), 3);

    // A fourth waits for a free thread: the cap holds.
    std::atomic<bool> fourth{false};
    boost::asio::post(ex, [&fourth] { fourth = true; });
    EXPECT_EQ(pool.threads(), 3u);
    EXPECT_FALSE(fourth.load());
    gate.release();
    EXPECT_TRUE(eventually([&] { return fourth.load(); }));
    EXPECT_EQ(pool.threads(), 3u) << "idle threads stay until their keep-alive ends";
}

TEST(BlockingPool, IdleThreadsEndAndWorkBringsThemBack) {
    BlockingPool pool(4, 50ms, "tst-idle");
    const rt::Executor ex = pool.executor();
    for (int round = 0; round < 2; ++round) {
        std::promise<std::thread::id> ran;
        auto done = ran.get_future();
        boost::asio::post(ex, [&ran] { ran.set_value(std::this_thread::get_id()); });
        ASSERT_EQ(done.wait_for(10s), std::future_status::ready) << "round " << round;
        EXPECT_NE(done.get(), std::this_thread::get_id());
        EXPECT_TRUE(eventually([&] { return pool.threads() == 0; })) << "round " << round;
        // Joined, not only counted: the thread itself is gone.
        EXPECT_TRUE(eventually([&] {
            // A submit joins what ended; with no submit pending, the thread exits on its own.
            return threads_named("tst-idle") == 0;
        })) << "round "
            << round;
    }
    // A job that throws does not take its thread (or the pool) down.
    boost::asio::post(ex, [] { throw std::runtime_error("boom"); });
    std::promise<void> after;
    boost::asio::post(ex, [&after] { after.set_value(); });
    EXPECT_EQ(after.get_future().wait_for(10s), std::future_status::ready);
}

TEST(BlockingPool, StopWaitsForRunningJobsAndDropsQueuedOnes) {
    std::atomic<bool> queued_ran{false};
    std::atomic<bool> queued_dropped{false};
    std::atomic<bool> running_done{false};
    std::atomic<bool> late_dropped{false};
    {
        BlockingPool pool(1, 10s, "tst-stop");
        const rt::Executor ex = pool.executor();
        Gate gate;
        boost::asio::post(ex, [&] {
            gate.hold();
            running_done = true;
        });
        ASSERT_TRUE(gate.wait_arrived(1));
        boost::asio::post(ex,
                          [&queued_ran, flag = DropFlag(&queued_dropped)] { queued_ran = true; });
        // Released once the stop is under way (the pool then counts no thread of its own).
        std::thread releaser([&] {
            (void)eventually([&] { return pool.threads() == 0; });
            gate.release();
        });
        pool.stop();
        EXPECT_TRUE(running_done.load()) << "a running job must be waited for";
        releaser.join();
        EXPECT_EQ(pool.threads(), 0u);
        // Work posted after the stop does not run either.
        boost::asio::post(ex, [&queued_ran, flag = DropFlag(&late_dropped)] { queued_ran = true; });
        EXPECT_FALSE(late_dropped.load());
    }
    EXPECT_FALSE(queued_ran.load()) << "a job that had not started must not run";
    EXPECT_TRUE(queued_dropped.load()) << "a dropped job is destroyed";
    EXPECT_TRUE(late_dropped.load());
}
