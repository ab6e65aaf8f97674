// The watchers' task: its end for each setting and each way the watcher ends, and the
// records it leaves.
#include "rmm_agent_api/watcher_task.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "rmm_base/log.hpp"
#include "rmm_base/rt.hpp"
#include "rmm_base/rt/select.hpp"

#include <boost/asio/this_coro.hpp>

namespace {

namespace api = rmm_agent_api;
namespace rt = rmm_base::rt;
using namespace std::chrono_literals;

struct Case {
    const char* name;
    api::WatcherPlan plan;
    // How the watcher's run ends; none: it runs until the token fires.
    std::optional<tl::expected<void, std::error_code>> ends;
    std::vector<std::string> events;  // the task's records, in order
    bool started;
};

// What one run saw.
struct Seen {
    bool started = false;
    std::vector<std::filesystem::path> roots;
};

boost::asio::awaitable<tl::expected<void, std::error_code>> watch(
    std::optional<tl::expected<void, std::error_code>> ends, rt::CancellationToken cancel) {
    if (ends) co_return *ends;
    auto cancelled = rt::wait_cancelled(cancel);
    co_await std::move(cancelled);
    co_return tl::expected<void, std::error_code>{};
}

boost::asio::awaitable<bool> run_case(const Case* c, std::shared_ptr<Seen> seen) {
    rt::CancellationToken cancel;
    api::WatcherTask task;
    task.target = "watcher_test";
    task.prefix = "w";
    task.load = [plan = c->plan] { return plan; };
    task.start = [seen, ends = c->ends, cancel](std::vector<std::filesystem::path> roots) {
        seen->started = true;
        seen->roots = std::move(roots);
        rmm_base::log::info("watcher_test", "", {{"event", "w.started"}});
        return api::WatcherRun([ends, cancel] { return watch(ends, cancel); });
    };
    auto ex = co_await boost::asio::this_coro::executor;
    auto handle = api::spawn_watcher_task(ex, std::move(task), cancel);
    if (!c->ends && c->plan.enabled && !c->plan.roots.empty()) {
        while (!seen->started) {
            auto pause = rt::sleep(1ms);
            co_await std::move(pause);
        }
        cancel.cancel();
    }
    auto join = handle.join_for(10s);
    const bool finished = co_await std::move(join);
    co_return finished;
}

TEST(WatcherTask, EndsAsTheSettingsAndTheWatcherSay) {
    const std::vector<Case> cases = {
        {"off", {false, {"/srv"}}, std::nullopt, {"w.disabled_by_config"}, false},
        {"no roots", {true, {}}, std::nullopt, {"w.no_valid_paths"}, false},
        {"cancelled", {true, {"/srv"}}, std::nullopt, {"w.started", "w.cancelled"}, true},
        {"ends clean",
         {true, {"/srv"}},
         tl::expected<void, std::error_code>{},
         {"w.started", "w.exited_clean"},
         true},
        {"ends with an error",
         {true, {"/srv"}},
         tl::expected<void, std::error_code>(tl::unexpect,
                                             std::make_error_code(std::errc::no_space_on_device)),
         {"w.started", "w.exited"},
         true},
    };
    auto runtime = rt::Runtime::create({});
    ASSERT_TRUE(runtime);
    for (const auto& c : cases) {
        rmm_base::log::ScopedCapture capture;
        auto seen = std::make_shared<Seen>();
        EXPECT_TRUE((*runtime)->block_on(run_case(&c, seen))) << c.name;
        const bool started = seen->started;
        const auto& given = seen->roots;
        std::vector<std::string> events;
        for (const auto& r : capture.records())
            if (r.target == "watcher_test") events.push_back(r.event());
        EXPECT_EQ(events, c.events) << c.name;
        EXPECT_EQ(started, c.started) << c.name;
        if (c.started) {
            EXPECT_EQ(given, c.plan.roots) << c.name;
        }
        if (c.ends && !*c.ends) {
            const auto exited = capture.with_event("w.exited");
            ASSERT_EQ(exited.size(), 1U);
            EXPECT_EQ(exited[0].level, rmm_base::log::Level::Warn);
            EXPECT_EQ(exited[0].field("error"),
                      std::make_error_code(std::errc::no_space_on_device).message());
        }
    }
}

}  // namespace
