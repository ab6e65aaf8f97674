#include "veltrane_agent_server/daemon/runner.hpp"

#include <algorithm>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include <rmm_base/rt/select.hpp>
#include <rmm_base/rt/task.hpp>
#include <rmm_base/rt/timer.hpp>

namespace veltrane_agent_server::cli::daemon {
namespace {

namespace rt = rmm_base::rt;

// The stop runs as its own task holding the service, so that the runner can stop waiting
// for it without ending it.
boost::asio::awaitable<void> run_stop(std::shared_ptr<rmm_agent_api::Service> service,
                                      std::chrono::milliseconds grace) {
    auto op = service->stop(grace);
    co_await std::move(op);
}

// Branch: ends when the stop's task has ended.
boost::asio::awaitable<void> stopped(rt::TaskHandle<void>& stop) {
    auto joined = stop.join();
    (void)co_await std::move(joined);
}

// Branch: ends when `time`'s monotonic clock reaches `deadline` (at once when it has).
boost::asio::awaitable<void> until(const rmm_agent_api::TimeSource& time,
                                   rt::Clock::time_point deadline) {
    const auto left = deadline - time.monotonic();
    if (left > rt::Clock::duration::zero()) {
        auto wait = rt::sleep(time, left);
        co_await std::move(wait);
    }
}

// Waits for the stop until `deadline` on `time`: whichever comes first ends the wait, and a
// stop still running then is left to finish on its own.
boost::asio::awaitable<void> wait_for_stop(rt::TaskHandle<void>& stop,
                                           const rmm_agent_api::TimeSource& time,
                                           rt::Clock::time_point deadline) {
    (void)co_await rt::first_of(stopped(stop), until(time, deadline));
}

}  // namespace

ServiceRunner::ServiceRunner(std::vector<ServiceEntry> services,
                             const rmm_agent_api::TimeSource* time)
    : time_(time) {
    slots_.reserve(services.size());
    for (auto& entry : services) {
        slots_.push_back(Slot{std::shared_ptr<rmm_agent_api::Service>(std::move(entry.service)),
                              entry.grace, entry.stop});
    }
}

ServiceRunner::~ServiceRunner() {
    while (!slots_.empty()) slots_.pop_back();
}

boost::asio::awaitable<tl::expected<void, StartFailure>> ServiceRunner::start_all() {
    while (started_ < slots_.size()) {
        rmm_agent_api::Service& service = *slots_[started_].service;
        auto op = service.start();
        auto started = co_await std::move(op);
        if (!started) {
            StartFailure failure{std::string(service.name()), std::move(started.error())};
            auto unwind = stop_all();
            co_await std::move(unwind);
            co_return tl::unexpected(std::move(failure));
        }
        ++started_;
    }
    co_return tl::expected<void, StartFailure>{};
}

boost::asio::awaitable<void> ServiceRunner::stop_all() {
    const auto ex = co_await boost::asio::this_coro::executor;
    const std::size_t started = std::exchange(started_, 0);
    using When = StopPlan::When;

    // The stops alongside begin at once, each with its own deadline.
    std::vector<std::pair<rt::TaskHandle<void>, rt::Clock::time_point>> beside;
    for (std::size_t i = started; i-- > 0;) {
        const Slot& slot = slots_[i];
        if (slot.stop.when != When::Alongside) continue;
        const auto deadline = time_->monotonic() + slot.grace;
        beside.emplace_back(rt::spawn(ex, run_stop(slot.service, slot.grace)), deadline);
    }

    // The sequence: by turn; equal turns in reverse list order. Each stop's deadline is its
    // grace from its own beginning.
    std::vector<std::size_t> in_turn;
    for (std::size_t i = started; i-- > 0;) {
        if (slots_[i].stop.when == When::InTurn) in_turn.push_back(i);
    }
    std::stable_sort(in_turn.begin(), in_turn.end(), [this](std::size_t a, std::size_t b) {
        return slots_[a].stop.turn < slots_[b].stop.turn;
    });
    for (const std::size_t i : in_turn) {
        const Slot& slot = slots_[i];
        const auto deadline = time_->monotonic() + slot.grace;
        auto task = rt::spawn(ex, run_stop(slot.service, slot.grace));
        auto wait = wait_for_stop(task, *time_, deadline);
        co_await std::move(wait);
    }

    // The ones alongside: each until its own deadline, which may have passed already.
    for (auto& stop : beside) {
        auto wait = wait_for_stop(stop.first, *time_, stop.second);
        co_await std::move(wait);
    }
}

}  // namespace veltrane_agent_server::cli::daemon
