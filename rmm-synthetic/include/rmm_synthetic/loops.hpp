// The daemon's two synthetic-check loops and the service that runs them:
// - the configuration loop fetches the check list (first at once, then every 300 s) and
//   applies it to the shared state, logging "synthetic.config.applied" (info, checks) or
//   "synthetic.config.fetch_err" (debug, error);
// - the run loop (first at once, then every 60 s) runs every due check at the same time
//   under one 45-second limit per pass; runs still going at the limit are cancelled at
//   their current wait and record nothing, and their checks are due again at the next pass.
//   Every probe ends on its own as well: TCP and HTTP waits within the check's time limit,
//   the waits for the process scan and the log read within the pass limit.
// Both end when their token is cancelled, seen while they wait.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include <rmm_agent_api/service.hpp>
#include <rmm_base/rt.hpp>

#include "rmm_synthetic/api.hpp"
#include "rmm_synthetic/executor.hpp"
#include "rmm_synthetic/state.hpp"

namespace rmm_synthetic::loops {

using FetchFn = std::function<
    boost::asio::awaitable<tl::expected<types::BackendChecksResponse, api::RmmError>>()>;
using RunCheckFn = std::function<boost::asio::awaitable<executor::ProbeOutcome>(
    types::ParsedCheck, std::optional<std::uint64_t>)>;

struct LoopOptions {
    std::chrono::milliseconds config_period{300'000};
    std::chrono::milliseconds run_period{60'000};
    std::chrono::milliseconds pass_limit{45'000};
    // The probe of one run; none runs executor::run_check.
    RunCheckFn run_check;
    // Unix seconds of a run's start; none reads `time`'s wall clock (0 before 1970).
    std::function<std::uint64_t()> unix_now;
    // The clock of run starts (wall) and of the stop grace (monotonic).
    const rmm_agent_api::TimeSource* time = &rmm_agent_api::system_time();
};

// One fetch and apply (step of the configuration loop).
boost::asio::awaitable<void> config_once(const FetchFn& fetch, state::SyntheticState& state);

// One pass of the run loop: the due checks, all at once, at most `pass_limit`.
boost::asio::awaitable<void> run_pass(std::shared_ptr<state::SyntheticState> state,
                                      LoopOptions options);

boost::asio::awaitable<void> config_loop(FetchFn fetch,
                                         std::shared_ptr<state::SyntheticState> state,
                                         rmm_base::rt::CancellationToken cancel,
                                         LoopOptions options = {});
boost::asio::awaitable<void> run_loop(std::shared_ptr<state::SyntheticState> state,
                                      rmm_base::rt::CancellationToken cancel,
                                      LoopOptions options = {});

// Runs both loops from start until stop (or until `cancel`, shared with other periodic
// work, is cancelled).
class SyntheticService final : public rmm_agent_api::Service {
  public:
    SyntheticService(rmm_base::rt::Executor ex, api::ConfigClient client, std::string agent_id,
                     std::shared_ptr<state::SyntheticState> state,
                     rmm_base::rt::CancellationToken cancel, LoopOptions options = {});
    std::string_view name() const override { return "synthetic-checks"; }
    boost::asio::awaitable<tl::expected<void, std::string>> start() override;
    boost::asio::awaitable<void> stop(std::chrono::milliseconds grace) override;

  private:
    rmm_base::rt::Executor ex_;
    std::shared_ptr<api::ConfigClient> client_;
    std::string agent_id_;
    std::shared_ptr<state::SyntheticState> state_;
    rmm_base::rt::CancellationToken cancel_;
    LoopOptions options_;
    rmm_base::rt::TaskHandle<void> config_task_;
    rmm_base::rt::TaskHandle<void> run_task_;
};

}  // namespace rmm_synthetic::loops
