// The daemon's service runner: starts the services of the list in order and stops the
// started ones in reverse, each within its grace.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include <rmm_agent_api/service.hpp>

namespace veltrane_agent_server::cli::daemon {

// One entry of the service list.
struct ServiceEntry {
    std::unique_ptr<rmm_agent_api::Service> service;
    // What its stop is given; the runner waits for the stop no longer (see kStopMargin).
    std::chrono::milliseconds grace{0};
};

// The start that ended the start-up: the service's name and its error.
struct StartFailure {
    std::string service;
    std::string error;
};

class ServiceRunner {
  public:
    // Added to a stop's grace before the runner moves on, so that a stop which keeps its
    // grace is seen to finish; a stop still running then is left to finish on its own.
    static constexpr std::chrono::milliseconds kStopMargin{100};

    explicit ServiceRunner(std::vector<ServiceEntry> services);
    // Destroys the services in reverse list order (a stop left running keeps its own).
    ~ServiceRunner();
    ServiceRunner(const ServiceRunner&) = delete;
    ServiceRunner& operator=(const ServiceRunner&) = delete;

    // Starts the services in list order. The first error ends it: the services already
    // started are stopped in reverse, and the failure is returned.
    [[nodiscard]] boost::asio::awaitable<tl::expected<void, StartFailure>> start_all();

    // Stops the started services in reverse order, each waited for at most its grace
    // (plus the margin). Stops nothing twice.
    boost::asio::awaitable<void> stop_all();

    [[nodiscard]] std::size_t started() const noexcept { return started_; }

  private:
    struct Slot {
        std::shared_ptr<rmm_agent_api::Service> service;
        std::chrono::milliseconds grace;
    };
    std::vector<Slot> slots_;
    std::size_t started_ = 0;
};

}  // namespace veltrane_agent_server::cli::daemon
