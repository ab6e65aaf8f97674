#include "rmm_alerts/sink.hpp"

#include <functional>
#include <mutex>

#include <rmm_base/log.hpp>
#include <rmm_base/rt/blocking_job.hpp>

namespace rmm_alerts::sink {

namespace {
constexpr std::string_view kTarget = "rmm_alerts::sink";
}

boost::asio::awaitable<std::size_t> evaluate_and_store(SharedEngine engine, std::string metric,
                                                       engine::Instant at, double value) {
    // The evaluation and the stores block: they run on the blocking pool, where waiting
    // for the engine's lock costs no runtime thread.
    auto evaluate = [&engine, &metric, at, value] {
        std::lock_guard lock(engine->mu);
        auto events = engine->engine.evaluate(metric, at, value);
        engine->engine.emit_events_to_cache(events);
        return events.size();
    };
    auto job = rmm_base::rt::run_blocking_job(std::move(evaluate));
    auto outcome = co_await std::move(job);
    if (!outcome) {
        rmm_base::log::error(
            kTarget, "", {{"event", "alerts.engine.evaluate_failed"}, {"error", outcome.error()}});
    }
    const std::size_t count = outcome.value_or(0);
    if (count > 0) {
        rmm_base::log::debug(
            kTarget, "state transitions emitted",
            {{"event", "alerts.engine.events"}, {"count", static_cast<std::uint64_t>(count)}});
    }
    co_return count;
}

}  // namespace rmm_alerts::sink
