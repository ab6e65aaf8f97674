// The post-update supervisor: a new version on probation must get a healthy signal with
// the right version within the timeout, or it is rolled back (and the daemon exits 42).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include <rmm_agent_api/time_source.hpp>
#include <rmm_base/rt.hpp>

#include "rmm_self_update/watchdog/history.hpp"
#include "rmm_self_update/watchdog/marker.hpp"

namespace rmm_self_update::watchdog {

namespace rollback {

inline constexpr const char* kRollbackPath =
    "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

struct Promoted {};
struct RolledBack {
    std::string reason;
};
using SupervisorEvent = std::variant<Promoted, RolledBack>;
// Unbounded in practice: at most two events are ever sent per process.
using EventChannel = rmm_base::rt::Channel<SupervisorEvent>;
EventChannel make_event_channel();

class RollbackRunner {
  public:
    virtual ~RollbackRunner() = default;
    virtual boost::asio::awaitable<tl::expected<void, WatchdogIoError>> run(
        std::string reason, std::map<std::string, std::string> env) = 0;
};

// Runs the rollback script with /bin/sh in a cleared environment (PATH, the reason and the
// given variables), its standard output the daemon's own, in its own process group, killed
// with its group after `limit`. A script that exists runs only when it (followed through a
// link) and its directory are owned by root and not writable by group or others; otherwise
// an error is returned and nothing runs.
class BashRollbackRunner final : public RollbackRunner {
  public:
    explicit BashRollbackRunner(std::string script,
                                std::chrono::milliseconds limit = std::chrono::seconds(30),
                                std::string shell = "/bin/sh")
        : script_(std::move(script)), limit_(limit), shell_(std::move(shell)) {}
    boost::asio::awaitable<tl::expected<void, WatchdogIoError>> run(
        std::string reason, std::map<std::string, std::string> env) override;

  private:
    std::string script_;
    std::chrono::milliseconds limit_;
    std::string shell_;
};

// Whether `script` and its directory are safe to run as root: owned by root, not
// writable by group or others, a regular file; a missing script passes (the shell then
// exits non-zero). The error text says why not.
[[nodiscard]] tl::expected<void, std::string> check_script_ownership(
    const std::filesystem::path& script);

// How the process ends after a rollback: flush the logger, then _exit(code).
using ExitFn = std::function<void(int)>;
void exit_now(int code);

// Consumes supervisor events: logs a promotion; on a rollback logs and calls `exit_fn(42)`.
boost::asio::awaitable<void> outcome_listener(EventChannel events, ExitFn exit_fn);

}  // namespace rollback

namespace supervisor {

struct SupervisorConfig {
    std::filesystem::path watchdog_dir = "/var/opt/veltrane/agent-server/watchdog";
    std::string running_version;
    std::chrono::milliseconds timeout = std::chrono::seconds(300);
    std::uint64_t max_errors = 3;
    // The clock of the probation deadline (its monotonic time).
    const rmm_agent_api::TimeSource* time = &rmm_agent_api::system_time();
};

struct Cells {
    rmm_base::rt::Notify notify;
    std::atomic<bool> healthy{false};
    std::atomic<std::uint64_t> errors{0};
    std::atomic<bool> shutdown{false};
};

// Signals heartbeat outcomes to the supervisor. Cheap to copy.
class HealthyNotifier {
  public:
    explicit HealthyNotifier(std::shared_ptr<Cells> cells) : cells_(std::move(cells)) {}
    void signal_healthy() const;
    void signal_error() const;

  private:
    std::shared_ptr<Cells> cells_;
};

class SupervisorHandle {
  public:
    SupervisorHandle(std::shared_ptr<Cells> cells, rmm_base::rt::TaskHandle<void> task)
        : cells_(std::move(cells)), task_(std::move(task)) {}
    HealthyNotifier notifier() const { return HealthyNotifier(cells_); }
    // Asks the task to stop; a rollback already running still completes.
    void abort() &&;
    // As `abort`, then waits at most `grace` for the task to end; true when it has.
    boost::asio::awaitable<bool> stop(std::chrono::milliseconds grace) &&;
    bool is_finished() const { return task_.is_finished(); }

  private:
    std::shared_ptr<Cells> cells_;
    rmm_base::rt::TaskHandle<void> task_;
};

// Reads the marker to decide armed / idle and starts the task.
SupervisorHandle spawn(const rmm_base::rt::Executor& ex, SupervisorConfig config,
                       std::shared_ptr<rollback::RollbackRunner> runner,
                       rollback::EventChannel events);

// Runs the rollback: marker variables into the environment, the runner, then RolledBack.
boost::asio::awaitable<void> trigger_rollback(std::filesystem::path watchdog_dir,
                                              std::string reason,
                                              std::shared_ptr<rollback::RollbackRunner> runner,
                                              rollback::EventChannel events);

}  // namespace supervisor

// Paths and periods of the watchdog start; production values by default.
struct WatchdogOptions {
    std::filesystem::path state_dir = "/var/opt/veltrane/agent-server";
    std::filesystem::path watchdog_dir = "/var/opt/veltrane/agent-server/watchdog";
    std::filesystem::path rollback_script = "/opt/veltrane/agent-server/bin/rollback.sh";
    // The version of the running agent (the executable passes its build version).
    std::string running_version;
    std::chrono::milliseconds timeout = std::chrono::seconds(300);
    std::uint64_t max_errors = 3;
    std::chrono::milliseconds script_limit = std::chrono::seconds(30);
    // The clock of markers (wall) and of the probation deadline (monotonic).
    const rmm_agent_api::TimeSource* time = &rmm_agent_api::system_time();
    rollback::ExitFn exit_fn = rollback::exit_now;
    // Replaces the script runner (tests).
    std::shared_ptr<rollback::RollbackRunner> runner;
};

struct WatchdogStart {
    std::optional<supervisor::SupervisorHandle> handle;
    std::shared_ptr<const frozen::FrozenState> frozen;
};

// The watchdog start of the daemon: history merge and frozen state, version assertion
// (self-arm), then the supervisor and the outcome listener when a marker is present.
WatchdogStart init_watchdog(const rmm_base::rt::Executor& ex, const WatchdogOptions& options);

}  // namespace rmm_self_update::watchdog
