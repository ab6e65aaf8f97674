// One terminal session: the shell on the slave side of a pseudo-terminal, started through
// setpriv as the target account inside its control group, with its recording, its input
// limiter and write queue, and the two loops that stream its output and report its end.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <rmm_agent_api/time_source.hpp>
#include <rmm_base/rt/channel.hpp>
#include <rmm_base/rt/sync.hpp>
#include <rmm_base/sandbox/cgroup.hpp>
#include <rmm_base/sandbox/types.hpp>
#include <rmm_base/unique_fd.hpp>
#include <rmm_common/error.hpp>
#include <tl/expected.hpp>

#include "rmm_pty/cast.hpp"
#include "rmm_pty/input_limiter.hpp"
#include "rmm_pty/types.hpp"

namespace rmm_pty::session {

using rmm_common::error::RmmError;
using Clock = std::chrono::steady_clock;

// The end of one shell, as reported to the sink.
struct TerminalExitInfo {
    std::string session_id;
    std::uint64_t duration_ms = 0;
    std::int32_t exit_code = -1;
};

// Where a session's output, its end and its finished recording go.
class OutputSink {
  public:
    virtual ~OutputSink() = default;
    virtual boost::asio::awaitable<tl::expected<void, RmmError>> send_output(
        const types::SessionId& id, std::uint64_t seq, std::string_view bytes) = 0;
    virtual boost::asio::awaitable<tl::expected<void, RmmError>> send_exit(
        TerminalExitInfo info) = 0;
    // Does nothing by default.
    virtual boost::asio::awaitable<tl::expected<void, RmmError>> send_cast_upload(
        const types::SessionId& id, std::string shell, std::string started_at, std::string ended_at,
        std::string content);
};

// The SELinux files of the launch (tests point them elsewhere).
struct SelinuxPaths {
    std::filesystem::path enforce = "/sys/fs/selinux/enforce";
    std::filesystem::path exec_attr = "/proc/thread-self/attr/exec";
};

// The time limits and input limits of a session (tests shorten them).
struct SessionLimits {
    std::chrono::milliseconds tick{100};
    std::chrono::seconds idle{7200};
    std::chrono::seconds absolute{43200};
    // How long the waiter lets the reader reach the end of output after the shell ended.
    std::chrono::milliseconds drain{1000};
    double input_rate = input_limiter::TokenBucket::kDefaultRate;
    double input_burst = input_limiter::TokenBucket::kDefaultCapacity;
    // The most input bytes queued for a shell that does not read.
    std::size_t max_pending_input = 64 * 1024;
    std::uint64_t recording_cap = cast::kMaxRecordingBytes;
};

// The wiring a session is opened with.
struct SessionContext {
    std::filesystem::path transcripts_root;
    std::filesystem::path cgroup_root;
    std::shared_ptr<const rmm_base::sandbox::types::ExecutionPolicy> policy;
    std::shared_ptr<OutputSink> sink;
    SelinuxPaths selinux{};
    SessionLimits limits{};
    // The clock of session ages (monotonic) and of recording times (wall).
    const rmm_agent_api::TimeSource* time = &rmm_agent_api::system_time();
};

// The account a shell runs as.
struct Account {
    std::string name;
    uid_t uid = 0;
    gid_t gid = 0;
    std::string home;
};

// --- policy, shell, environment, launch -------------------------------------------------

[[nodiscard]] tl::expected<void, RmmError> validate_terminal_policy(
    const rmm_base::sandbox::types::ExecutionPolicy& policy, const types::SessionSpec& spec);
[[nodiscard]] tl::expected<std::string, RmmError> resolve_shell_path(
    const types::SessionSpec& spec, const rmm_base::sandbox::types::ExecutionPolicy& policy);
std::map<std::string, std::string> build_terminal_env(
    const rmm_base::sandbox::types::ExecutionPolicy& policy, const types::SessionSpec& spec,
    std::string_view home, std::string_view shell);

// The launcher's command line (program first).
std::vector<std::string> launcher_argv(const Account& account, std::string_view shell);

// Opens `path` write-only (no create, no truncate) and writes `bytes` in one call.
[[nodiscard]] tl::expected<void, std::error_code> write_exec_attr(
    std::string_view bytes, const std::filesystem::path& path = SelinuxPaths{}.exec_attr);

// While armed, the calling thread's exec attribute holds the unconfined context.
class UnconfinedTerminalCtx {
  public:
    static constexpr std::string_view kContext = "unconfined_u:unconfined_r:unconfined_t:s0";
    static UnconfinedTerminalCtx arm(const std::filesystem::path& exec_attr);
    UnconfinedTerminalCtx(UnconfinedTerminalCtx&& o) noexcept
        : armed_(std::exchange(o.armed_, false)), path_(std::move(o.path_)) {}
    UnconfinedTerminalCtx(const UnconfinedTerminalCtx&) = delete;
    UnconfinedTerminalCtx& operator=(const UnconfinedTerminalCtx&) = delete;
    UnconfinedTerminalCtx& operator=(UnconfinedTerminalCtx&&) = delete;
    ~UnconfinedTerminalCtx() { disarm(); }
    bool armed() const noexcept { return armed_; }
    void disarm() noexcept;

  private:
    UnconfinedTerminalCtx(bool armed, std::filesystem::path path)
        : armed_(armed), path_(std::move(path)) {}
    bool armed_ = false;
    std::filesystem::path path_;
};

// A started shell: its pid and a pidfd to wait on. Dropping it does not wait.
class PtyChild {
  public:
    PtyChild() = default;
    PtyChild(pid_t pid, rmm_base::UniqueFd pidfd) : pid_(pid), pidfd_(std::move(pidfd)) {}
    PtyChild(PtyChild&& o) noexcept
        : pid_(std::exchange(o.pid_, -1)), pidfd_(std::move(o.pidfd_)), code_(o.code_) {}
    PtyChild& operator=(PtyChild&&) = delete;
    ~PtyChild();

    pid_t pid() const noexcept { return pid_; }
    // The exit code when the shell has ended (reaped), none while it runs.
    [[nodiscard]] tl::expected<std::optional<std::int32_t>, std::error_code> try_wait();
    // SIGKILL to the shell's process group and to the shell.
    void kill() noexcept;
    // Waits (asynchronously) for the end and reaps the shell; its exit code, or 128 + signal.
    [[nodiscard]] boost::asio::awaitable<tl::expected<std::int32_t, std::error_code>> wait();

  private:
    pid_t pid_ = -1;
    rmm_base::UniqueFd pidfd_;
    std::optional<std::int32_t> code_;
};

// Starts the shell on `slave` (its controlling terminal and fds 0-2, nothing else) through
// /usr/bin/setpriv as `account`, with exactly `env` plus TERM, in `cwd`, then adds it to
// `scope`.
[[nodiscard]] tl::expected<PtyChild, RmmError> spawn_with_setuid(
    int slave, const std::string& shell, const std::map<std::string, std::string>& env,
    const std::string& cwd, const Account& account, const rmm_base::sandbox::cgroup::Scope& scope,
    const SelinuxPaths& selinux = {});

// --- the session --------------------------------------------------------------------------

// What became of input that was not refused with an error: written or queued for the
// shell, empty, or dropped (over the rate limit, or beyond the backlog of a shell that does
// not read).
enum class InputOutcome : std::uint8_t { Queued, Empty, RateLimited, Backlogged };

// The shared state of one session.
struct SessionInner {
    SessionInner(types::SessionId id, std::filesystem::path recording_path,
                 rmm_base::sandbox::cgroup::Scope scope, Clock::time_point created_at,
                 rmm_base::UniqueFd master, cast::CastRecorder recorder,
                 input_limiter::TokenBucket limiter, std::size_t max_pending_input);
    ~SessionInner();

    // Declared first, so released last: it expires only once everything else of the session
    // (the control group above all) has been released.
    std::shared_ptr<const int> release_marker = std::make_shared<const int>(0);
    types::SessionId id;
    std::filesystem::path recording_path;
    rmm_base::sandbox::cgroup::Scope scope;
    Clock::time_point created_at;
    // The clock `created_at` was read from.
    const rmm_agent_api::TimeSource* time = &rmm_agent_api::system_time();
    rmm_base::rt::CancellationToken closed;
    std::atomic<std::uint64_t> last_activity_ms{0};
    std::atomic<pid_t> shell_pid{-1};

    // Input waiting for the writer task, and its byte count (queued or being written).
    rmm_base::rt::Channel<std::string> input_queue;
    std::atomic<std::size_t> pending_input{0};
    std::size_t max_pending_input;
    // Held while input is written at once or queued, so that pieces keep their order.
    rmm_base::rt::Semaphore input_lock{1};

    // The first failed write to the terminal ("pty: write_input: …"); every later input is
    // answered with it.
    void set_write_error(std::string text);
    std::optional<std::string> write_error() const;

    rmm_base::rt::Semaphore master_lock{1};
    rmm_base::UniqueFd master;
    rmm_base::rt::Semaphore recorder_lock{1};
    cast::CastRecorder recorder;
    rmm_base::rt::Semaphore limiter_lock{1};
    input_limiter::TokenBucket input_limiter;

    // Set by the reader when it has stopped.
    rmm_base::rt::CancellationToken reader_done;
    mutable std::mutex write_error_mu;
    std::optional<std::string> write_error_text;

    // Seconds since `created_at`.
    double event_time() const;
    std::uint64_t elapsed_ms() const;
};

class Session {
  public:
    Session() = default;
    explicit Session(std::shared_ptr<SessionInner> inner) : inner_(std::move(inner)) {}

    // Builds and starts one session: policy, shell, recording, control group, PTY,
    // account, environment, launch, loops. What exists is released in reverse on failure.
    [[nodiscard]] static boost::asio::awaitable<tl::expected<Session, RmmError>> open(
        types::SessionSpec spec, SessionContext ctx);

    // Writes `bytes` to the shell: what the terminal takes at once is written here, the rest
    // is queued for the writer task (at most `max_pending_input` bytes pending). Input over
    // the rate limit or beyond the backlog is dropped and logged. Recorded unless the
    // terminal's echo is off. A failed write (now or earlier) is the error.
    [[nodiscard]] boost::asio::awaitable<tl::expected<InputOutcome, RmmError>> write_input(
        std::string bytes);
    [[nodiscard]] boost::asio::awaitable<tl::expected<void, RmmError>> resize(std::uint16_t cols,
                                                                              std::uint16_t rows);
    boost::asio::awaitable<void> wait_closed() const;

    const types::SessionId& id() const { return inner_->id; }
    const std::shared_ptr<SessionInner>& inner() const noexcept { return inner_; }
    bool same_as(const Session& o) const noexcept { return inner_ == o.inner_; }

  private:
    std::shared_ptr<SessionInner> inner_;
};

using Reader = boost::asio::posix::stream_descriptor;

// Moves the shell's output to the sink and the recording until the token is cancelled or
// the output ends.
boost::asio::awaitable<void> reader_loop(std::shared_ptr<SessionInner> inner, Reader reader,
                                         std::shared_ptr<OutputSink> sink,
                                         rmm_base::rt::CancellationToken token);

// Watches the shell, enforces the time-outs, reports the one exit and hands the recording
// to the sink.
boost::asio::awaitable<void> waiter_loop(Clock::time_point created_at, PtyChild child,
                                         std::shared_ptr<SessionInner> inner,
                                         std::shared_ptr<OutputSink> sink,
                                         rmm_base::rt::CancellationToken token,
                                         SessionLimits limits);

// Writes queued input to the PTY master until the session closes.
boost::asio::awaitable<void> writer_loop(std::shared_ptr<SessionInner> inner, Reader writer);

}  // namespace rmm_pty::session
