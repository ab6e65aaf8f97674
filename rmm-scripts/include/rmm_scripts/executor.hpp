// The script executor: one run (policy, control group, launch, transcript, progress,
// deadline, bounded clean-up), one poll of the control plane, and the poll loop.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <rmm_agent_api/time_source.hpp>
#include <rmm_base/rt/sync.hpp>
#include <rmm_base/sandbox/cgroup.hpp>
#include <rmm_base/sandbox/types.hpp>
#include <rmm_common/error.hpp>
#include <tl/expected.hpp>

#include "rmm_scripts/api.hpp"
#include "rmm_scripts/progress.hpp"
#include "rmm_scripts/types.hpp"

namespace rmm_scripts::executor {

using rmm_common::error::RmmError;

struct ExecutorConfig {
    std::string transcripts_dir = "/var/opt/veltrane/agent-server/transcripts/scripts";
    std::string cgroup_root = "/sys/fs/cgroup/veltrane-scripts.slice";
    std::shared_ptr<const rmm_base::sandbox::types::Policy> policy;
    std::shared_ptr<progress::ProgressSink> progress;
    std::shared_ptr<api::ApiClient> api;
    std::size_t max_concurrent = 3;
    // Makes a run's scope; empty: rmm_base::sandbox::cgroup::Scope::create.
    std::function<tl::expected<rmm_base::sandbox::cgroup::Scope, RmmError>(
        const std::string& root, const std::string& id,
        const rmm_base::sandbox::types::CgroupLimits& limits)>
        make_scope;

    // Timing (production values; tests shorten them).
    std::chrono::milliseconds poll_period{std::chrono::seconds(30)};
    // Added to a job's time limit for the poll's outer cap.
    std::chrono::seconds outer_cap_margin{30};
    std::chrono::milliseconds heartbeat_period{std::chrono::seconds(5)};
    // The clock of durations, deadlines and the poll loop's schedule (monotonic) and of
    // transcript lines (wall).
    const rmm_agent_api::TimeSource* time = &rmm_agent_api::system_time();
    // Sees every output chunk as the run takes it (benchmarks); empty: nothing.
    std::function<void(std::string_view chunk)> output_observer;

    static ExecutorConfig with_defaults(
        std::shared_ptr<const rmm_base::sandbox::types::Policy> policy,
        std::shared_ptr<progress::ProgressSink> progress, std::shared_ptr<api::ApiClient> api);
};

class Executor {
  public:
    explicit Executor(ExecutorConfig config);

    // One run: a ScriptResult once the interpreter was started, else the error of the
    // step that stopped it.
    boost::asio::awaitable<tl::expected<types::ScriptResult, RmmError>> execute(
        rmm_base::sandbox::types::ExecSpec spec) const;
    // Fetches the pending jobs and runs them one after another, posting one result per
    // job; the results of the completed runs, or the fetch's error.
    boost::asio::awaitable<tl::expected<std::vector<types::ScriptResult>, RmmError>> poll_once(
        std::string agent_id) const;
    // Polls at once, then every poll period and whenever `nudge` is signalled, until
    // `cancel` is observed between polls.
    static boost::asio::awaitable<void> run_poll_loop(Executor self, std::string agent_id,
                                                      rmm_base::rt::CancellationToken cancel,
                                                      rmm_base::rt::Notify nudge);

    const ExecutorConfig& config() const noexcept { return cfg_; }

  private:
    ExecutorConfig cfg_;
    rmm_base::rt::Semaphore semaphore_;
};

// The text of one stream ("stdout" or "stderr") of a transcript; empty when the file is
// missing; "executor: read transcript: {}" when it cannot be read.
boost::asio::awaitable<tl::expected<std::string, RmmError>> read_transcript_by_stream(
    std::string path, std::string stream);

}  // namespace rmm_scripts::executor
