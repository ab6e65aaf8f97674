#include "rmm_synthetic/loops.hpp"

#include <algorithm>
#include <atomic>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include <rmm_base/log.hpp>
#include <rmm_base/rt/select.hpp>
#include <rmm_base/rt/timer.hpp>

namespace rmm_synthetic::loops {

namespace asio = boost::asio;
namespace rt = rmm_base::rt;
namespace log = rmm_base::log;

namespace {

constexpr std::string_view kTarget = "rmm_synthetic::loops";

std::uint64_t wall_unix_now(const rmm_agent_api::TimeSource& time) {
    const auto d = time.now().time_since_epoch();
    if (d.count() < 0) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

asio::awaitable<void> next_tick(rt::Interval& ticker) {
    (void)co_await ticker.tick();
}

asio::awaitable<void> notified(rt::Notify done) {
    co_await done.notified();
}

// What the runs of one pass share with the pass.
struct Pass {
    std::mutex mu;  // orders recording against abandonment
    bool abandoned = false;
    std::atomic<std::size_t> remaining{0};
    rt::Notify done;
};

asio::awaitable<void> one_run(types::CheckDef def, std::shared_ptr<state::SyntheticState> state,
                              std::shared_ptr<Pass> pass, LoopOptions options) {
    const std::uint64_t started =
        options.unix_now ? options.unix_now() : wall_unix_now(*options.time);
    auto record = [&](const executor::ProbeOutcome& o) {
        std::lock_guard lock(pass->mu);
        if (pass->abandoned) return;
        state->record_result(def, o.status, o.latency_ms, o.detail, o.new_log_offset, started);
    };
    auto parsed = types::parse_check(def);
    if (!parsed) {
        record(executor::ProbeOutcome{types::CheckStatus::Error, std::nullopt, parsed.error(),
                                      std::nullopt});
    } else {
        const auto offset = state->log_offset(def.id);
        executor::ProbeOutcome outcome;
        if (options.run_check) {
            auto op = options.run_check(std::move(*parsed), offset);
            outcome = co_await std::move(op);
        } else {
            executor::ProbeEnv env;
            env.time = options.time;
            env.blocking_limit = options.pass_limit;
            auto op = executor::run_check(std::move(*parsed), offset, std::move(env));
            outcome = co_await std::move(op);
        }
        record(outcome);
    }
}

}  // namespace

asio::awaitable<void> config_once(const FetchFn& fetch, state::SyntheticState& state) {
    auto op = fetch();
    auto fetched = co_await std::move(op);
    if (!fetched) {
        log::debug(
            kTarget, "",
            {{"event", "synthetic.config.fetch_err"}, {"error", fetched.error().to_string()}});
        co_return;
    }
    const std::size_t count = fetched->checks.size();
    if (state.apply_config(std::move(fetched->checks), std::move(fetched->config_hash)))
        log::info(
            kTarget, "",
            {{"event", "synthetic.config.applied"}, {"checks", static_cast<std::uint64_t>(count)}});
}

asio::awaitable<void> run_pass(std::shared_ptr<state::SyntheticState> state, LoopOptions options) {
    std::vector<types::CheckDef> due = state->due_checks();
    if (due.empty()) co_return;
    auto pass = std::make_shared<Pass>();
    pass->remaining = due.size();
    auto ex = co_await asio::this_coro::executor;
    // Each run on a strand of its own, so that its cancellation is emitted where it runs.
    struct Run {
        asio::strand<rt::Executor> strand;
        std::shared_ptr<asio::cancellation_signal> signal;
    };
    std::vector<Run> runs;
    runs.reserve(due.size());
    for (auto& def : due) {
        Run run{asio::make_strand(ex), std::make_shared<asio::cancellation_signal>()};
        auto finished = [pass, signal = run.signal](const std::exception_ptr&) {
            if (pass->remaining.fetch_sub(1) == 1) pass->done.notify_one();
        };
        asio::co_spawn(run.strand, one_run(std::move(def), state, pass, options),
                       asio::bind_cancellation_slot(run.signal->slot(), std::move(finished)));
        runs.push_back(std::move(run));
    }
    auto all_done = notified(pass->done);
    auto limit = rt::sleep_for(options.pass_limit);
    auto race = rt::first_of(std::move(all_done), std::move(limit));
    const std::size_t which = co_await std::move(race);
    if (which == 1) {
        {
            std::lock_guard lock(pass->mu);
            pass->abandoned = true;
        }
        // The runs still going are cancelled at their current wait; a blocking step under
        // way finishes in the background and its result is dropped.
        for (auto& run : runs)
            asio::post(run.strand,
                       [signal = run.signal] { signal->emit(asio::cancellation_type::terminal); });
    }
}

asio::awaitable<void> config_loop(FetchFn fetch, std::shared_ptr<state::SyntheticState> state,
                                  rt::CancellationToken cancel, LoopOptions options) {
    auto ex = co_await asio::this_coro::executor;
    rt::Interval ticker(ex, options.config_period, rt::MissedTickBehavior::Skip);
    for (;;) {
        auto race = rt::first_of(rt::wait_cancelled(cancel), next_tick(ticker));
        const std::size_t which = co_await std::move(race);
        if (which == 0 || cancel.is_cancelled()) co_return;
        auto op = config_once(fetch, *state);
        co_await std::move(op);
    }
}

asio::awaitable<void> run_loop(std::shared_ptr<state::SyntheticState> state,
                               rt::CancellationToken cancel, LoopOptions options) {
    auto ex = co_await asio::this_coro::executor;
    rt::Interval ticker(ex, options.run_period, rt::MissedTickBehavior::Skip);
    for (;;) {
        auto race = rt::first_of(rt::wait_cancelled(cancel), next_tick(ticker));
        const std::size_t which = co_await std::move(race);
        if (which == 0 || cancel.is_cancelled()) co_return;
        auto op = run_pass(state, options);
        co_await std::move(op);
    }
}

SyntheticService::SyntheticService(rt::Executor ex, api::ConfigClient client, std::string agent_id,
                                   std::shared_ptr<state::SyntheticState> state,
                                   rt::CancellationToken cancel, LoopOptions options)
    : ex_(std::move(ex)),
      client_(std::make_shared<api::ConfigClient>(std::move(client))),
      agent_id_(std::move(agent_id)),
      state_(std::move(state)),
      cancel_(std::move(cancel)),
      options_(std::move(options)) {}

asio::awaitable<tl::expected<void, std::string>> SyntheticService::start() {
    FetchFn fetch = [client = client_, id = agent_id_]() { return client->fetch_checks(id); };
    config_task_ = rt::spawn(ex_, config_loop(std::move(fetch), state_, cancel_, options_));
    run_task_ = rt::spawn(ex_, run_loop(state_, cancel_, options_));
    co_return tl::expected<void, std::string>{};
}

asio::awaitable<void> SyntheticService::stop(std::chrono::milliseconds grace) {
    cancel_.cancel();
    // One grace for both loops.
    const auto deadline = options_.time->monotonic() + grace;
    (void)co_await config_task_.join_for(grace);
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - options_.time->monotonic());
    (void)co_await run_task_.join_for(std::max(left, std::chrono::milliseconds(0)));
}

}  // namespace rmm_synthetic::loops
