// The lifecycle of a long-running part of the agent. The daemon starts its services in
// list order and stops each as its place in the stop sequence says (in its turn, alongside
// the sequence, or not at all), each within its grace.
//
// `start` returns once the service runs (its loops spawned); an error ends the daemon's
// start-up (reserved for what the agent cannot run without). A service that cannot run
// for a reason the agent tolerates logs it and returns success. `stop` cancels the
// service's tasks and waits for them at most `grace`; it is called once, after a
// successful start, and must not throw.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "rmm_base/rt/sync.hpp"
#include "rmm_base/rt/task.hpp"

namespace rmm_agent_api {

class Service {
  public:
    virtual ~Service() = default;
    [[nodiscard]] virtual std::string_view name() const = 0;
    virtual boost::asio::awaitable<tl::expected<void, std::string>> start() = 0;
    virtual boost::asio::awaitable<void> stop(std::chrono::milliseconds grace) = 0;
};

// A service whose work is one task that ends through a token: `start` spawns the task into
// `task_`; the stop cancels the token (which may be shared with others) and waits for the
// task at most its grace.
class TaskService : public Service {
  public:
    explicit TaskService(rmm_base::rt::CancellationToken token) : token_(std::move(token)) {}
    boost::asio::awaitable<void> stop(std::chrono::milliseconds grace) override {
        token_.cancel();
        (void)co_await task_.join_for(grace);
    }

  protected:
    rmm_base::rt::CancellationToken token_;
    rmm_base::rt::TaskHandle<void> task_;
};

}  // namespace rmm_agent_api
