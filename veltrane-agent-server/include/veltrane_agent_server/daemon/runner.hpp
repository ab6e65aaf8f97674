// The daemon's service runner: starts the services of the list in order; stops the started
// ones in the order of their stop turns, each within its grace, while the services that stop
// alongside that sequence stop beside it.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include <rmm_agent_api/module.hpp>
#include <rmm_agent_api/service.hpp>
#include <rmm_agent_api/time_source.hpp>

namespace veltrane_agent_server::cli::daemon {

// When the stop reaches a service.
using StopPlan = rmm_agent_api::StopPlan;

// One entry of the service list.
struct ServiceEntry {
    std::unique_ptr<rmm_agent_api::Service> service;
    // What its stop is given; the runner waits for the stop no longer.
    std::chrono::milliseconds grace{0};
    StopPlan stop;
};

// The start that ended the start-up: the service's name and its error.
struct StartFailure {
    std::string service;
    std::string error;
};

class ServiceRunner {
  public:
    // Stop deadlines are kept and waited for on `time`'s monotonic clock, which must outlive
    // the runner: the system's in the agent; a test steps its own clock.
    explicit ServiceRunner(std::vector<ServiceEntry> services,
                           const rmm_agent_api::TimeSource* time = &rmm_agent_api::system_time());
    // Destroys the services in reverse list order (a stop left running keeps its own).
    ~ServiceRunner();
    ServiceRunner(const ServiceRunner&) = delete;
    ServiceRunner& operator=(const ServiceRunner&) = delete;

    // Starts the services in list order. The first error ends it: the services already
    // started are stopped in reverse, and the failure is returned.
    [[nodiscard]] boost::asio::awaitable<tl::expected<void, StartFailure>> start_all();

    // Stops the started services: first starts the stops of those that stop alongside,
    // then stops those in turn one after the other, each waited for at most its grace, then
    // waits for the ones alongside until their own graces have passed. A stop still running
    // when its wait ends is left to finish on its own. The whole stop thus takes no longer
    // than the larger of the sum of the in-turn graces and the largest grace alongside.
    // Stops nothing twice.
    boost::asio::awaitable<void> stop_all();

    [[nodiscard]] std::size_t started() const noexcept { return started_; }

  private:
    struct Slot {
        std::shared_ptr<rmm_agent_api::Service> service;
        std::chrono::milliseconds grace;
        StopPlan stop;
    };
    std::vector<Slot> slots_;
    std::size_t started_ = 0;
    const rmm_agent_api::TimeSource* time_;
};

}  // namespace veltrane_agent_server::cli::daemon
