#include "rmm_telemetry_cache/retention.hpp"

#include <boost/asio/this_coro.hpp>
#include <rmm_base/log.hpp>
#include <rmm_base/rt/blocking_job.hpp>
#include <rmm_base/rt/select.hpp>

namespace rmm_telemetry_cache::retention {

namespace {
constexpr std::string_view kTarget = "rmm_telemetry_cache::retention";
namespace rt = rmm_base::rt;
namespace log = rmm_base::log;

// Race branch: the ticker's next tick.
boost::asio::awaitable<void> next_tick(rt::Interval& ticker) {
    (void)co_await ticker.tick();
}

boost::asio::awaitable<void> run(Queue queue, RetentionConfig config, rt::CancellationToken token) {
    auto ex = co_await boost::asio::this_coro::executor;
    rt::Interval ticker(ex, config.interval, rt::MissedTickBehavior::Delay);
    for (;;) {
        if (token.is_cancelled()) co_return;
        auto first = rt::first_of(rt::wait_cancelled(token), next_tick(ticker));
        const std::size_t which = co_await std::move(first);
        if (which == 0) co_return;
        auto job = [&queue, &config] { return run_pass(queue, config); };
        auto pass = rt::run_blocking_job(std::move(job));
        auto r = co_await std::move(pass);
        if (!r) {
            log::error(kTarget, "", {{"event", "cache.retention.join_err"}, {"error", r.error()}});
        } else if (!*r) {
            log::error(kTarget, "",
                       {{"event", "cache.retention.err"}, {"error", r->error().to_string()}});
        } else if ((*r)->first > 0 || (*r)->second > 0) {
            log::info(kTarget, "",
                      {{"event", "cache.retention.pruned"},
                       {"deleted", (*r)->first},
                       {"dead_letters_deleted", (*r)->second},
                       {"days", config.retention_days}});
        }
    }
}
}  // namespace

tl::expected<std::pair<std::uint64_t, std::uint64_t>, queue::RmmError> run_pass(
    Queue& queue, const RetentionConfig& config) {
    auto pruned = queue.prune(config.retention_days);
    if (!pruned) return tl::make_unexpected(pruned.error());
    auto dead = queue.prune_dead_letters(config.max_dead_letters);
    if (!dead) return tl::make_unexpected(dead.error());
    (void)queue.vacuum_if_bloated(kVacuumThresholdBytes);
    return std::pair{*pruned, *dead};
}

FlusherHandle spawn_retention_task(const rt::Executor& ex, Queue queue, RetentionConfig config) {
    if (config.interval <= std::chrono::milliseconds::zero())
        config.interval = std::chrono::seconds(1);
    rt::CancellationToken token;
    auto body = run(std::move(queue), config, token);
    auto task = rt::spawn(ex, std::move(body));
    return FlusherHandle(std::move(token), std::move(task));
}

}  // namespace rmm_telemetry_cache::retention
