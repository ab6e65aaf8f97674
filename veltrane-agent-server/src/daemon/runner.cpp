#include "veltrane_agent_server/daemon/runner.hpp"

#include <algorithm>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include <rmm_base/rt/task.hpp>

namespace veltrane_agent_server::cli::daemon {
namespace {

// The stop runs as its own task holding the service, so that the runner can stop waiting
// for it without ending it.
boost::asio::awaitable<void> run_stop(std::shared_ptr<rmm_agent_api::Service> service,
                                      std::chrono::milliseconds grace) {
    auto op = service->stop(grace);
    co_await std::move(op);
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
    std::vector<std::pair<rmm_base::rt::TaskHandle<void>, rmm_base::rt::Clock::time_point>> beside;
    for (std::size_t i = started; i-- > 0;) {
        const Slot& slot = slots_[i];
        if (slot.stop.when != When::Alongside) continue;
        beside.emplace_back(rmm_base::rt::spawn(ex, run_stop(slot.service, slot.grace)),
                            time_->monotonic() + slot.grace);
    }

    // The sequence: by turn; equal turns in reverse list order.
    std::vector<std::size_t> in_turn;
    for (std::size_t i = started; i-- > 0;) {
        if (slots_[i].stop.when == When::InTurn) in_turn.push_back(i);
    }
    std::stable_sort(in_turn.begin(), in_turn.end(), [this](std::size_t a, std::size_t b) {
        return slots_[a].stop.turn < slots_[b].stop.turn;
    });
    for (const std::size_t i : in_turn) {
        const Slot& slot = slots_[i];
        auto task = rmm_base::rt::spawn(ex, run_stop(slot.service, slot.grace));
        const bool finished = co_await task.join_for(slot.grace);
        (void)finished;
    }

    for (const auto& stop : beside) {
        const auto left =
            std::max<rmm_base::rt::Clock::duration>(stop.second - time_->monotonic(), {});
        const bool finished = co_await stop.first.join_for(left);
        (void)finished;
    }
}

}  // namespace veltrane_agent_server::cli::daemon
