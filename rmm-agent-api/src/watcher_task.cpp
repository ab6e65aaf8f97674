#include "rmm_agent_api/watcher_task.hpp"

#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "rmm_base/log.hpp"
#include "rmm_base/rt/select.hpp"

namespace rmm_agent_api {
namespace {

namespace asio = boost::asio;
namespace rt = rmm_base::rt;
namespace log = rmm_base::log;

std::string event_name(std::string_view prefix, std::string_view what) {
    std::string name(prefix);
    name += '.';
    name += what;
    return name;
}

asio::awaitable<void> run_task(WatcherTask task, rt::CancellationToken cancel) {
    WatcherPlan plan = task.load();
    if (!plan.enabled) {
        log::info(task.target, "", {{"event", event_name(task.prefix, "disabled_by_config")}});
        co_return;
    }
    if (plan.roots.empty()) {
        log::info(task.target, "", {{"event", event_name(task.prefix, "no_valid_paths")}});
        co_return;
    }
    WatcherRun run = task.start(std::move(plan.roots));
    auto outcome = std::make_shared<tl::expected<void, std::error_code>>();
    auto run_branch = [run = std::move(run), outcome]() -> asio::awaitable<void> {
        auto op = run();
        *outcome = co_await std::move(op);
    };
    auto branch = run_branch();
    auto cancelled = rt::wait_cancelled(cancel);
    const std::size_t which = co_await rt::first_of(std::move(cancelled), std::move(branch));
    if (which == 0) {
        log::info(task.target, "", {{"event", event_name(task.prefix, "cancelled")}});
    } else if (*outcome) {
        log::info(task.target, "", {{"event", event_name(task.prefix, "exited_clean")}});
    } else {
        log::warn(
            task.target, "",
            {{"event", event_name(task.prefix, "exited")}, {"error", outcome->error().message()}});
    }
}

asio::awaitable<void> publish_one(std::shared_ptr<const LinkPublisher> link, std::string suffix,
                                  rmm_protocol::AgentEvent event, std::string target,
                                  std::string error_event) {
    auto op = link->publish_event(suffix, event);
    auto sent = co_await std::move(op);
    if (!sent) {
        log::warn(target, "", {{"event", error_event}, {"error", sent.error().to_string()}});
    }
}

}  // namespace

rt::TaskHandle<void> spawn_watcher_task(const rt::Executor& ex, WatcherTask task,
                                        rt::CancellationToken cancel) {
    return rt::spawn(ex, run_task(std::move(task), std::move(cancel)));
}

void publish_detached(const rt::Executor& ex, std::shared_ptr<const LinkPublisher> link,
                      std::string suffix, rmm_protocol::AgentEvent event, std::string_view target,
                      std::string_view error_event) {
    asio::co_spawn(ex,
                   publish_one(std::move(link), std::move(suffix), std::move(event),
                               std::string(target), std::string(error_event)),
                   asio::detached);
}

}  // namespace rmm_agent_api
