// The runtime tests' wait for spawned tasks to reach the wait an action is meant for.
//
// A task bumps a counter right before its wait, with no suspension in between (`counted`), and
// the test waits for the counter (`reached`) before it notifies, cancels, aborts or closes.
// Tasks spawned from the root run on strands nested in the root's own (block_on runs the root
// on a strand; rt::spawn and first_of start their work on strands of the executor they are
// given), so none of them runs while the root does: once the root sees the count, every task
// that bumped it is suspended in its wait, however late the runtime started it.
#pragma once

#include <rmm_base/rt.hpp>

#include <atomic>
#include <chrono>

namespace rt_waits {

// True once `count` has reached `n`; false when it has not within 30 s.
inline boost::asio::awaitable<bool> reached(const std::atomic<int>& count, int n) {
    using namespace std::chrono_literals;
    const auto give_up = rmm_base::rt::Clock::now() + 30s;
    while (count.load() < n) {
        if (rmm_base::rt::Clock::now() > give_up) co_return false;
        co_await rmm_base::rt::sleep(1ms);
    }
    co_return true;
}

// Bumps `count`, then awaits `op`.
inline boost::asio::awaitable<void> counted(std::atomic<int>* count,
                                            boost::asio::awaitable<void> op) {
    ++*count;
    co_await std::move(op);
}

}  // namespace rt_waits
