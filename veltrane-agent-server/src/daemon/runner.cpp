#include "veltrane_agent_server/daemon/runner.hpp"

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

ServiceRunner::ServiceRunner(std::vector<ServiceEntry> services) {
    slots_.reserve(services.size());
    for (auto& entry : services) {
        slots_.push_back(
            Slot{std::shared_ptr<rmm_agent_api::Service>(std::move(entry.service)), entry.grace});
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
    while (started_ > 0) {
        --started_;
        const Slot& slot = slots_[started_];
        auto task = rmm_base::rt::spawn(ex, run_stop(slot.service, slot.grace));
        const bool finished = co_await task.join_for(slot.grace + kStopMargin);
        (void)finished;
    }
}

}  // namespace veltrane_agent_server::cli::daemon
