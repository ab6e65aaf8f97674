// The restic runner: starts restic with a short-lived 0600 password file, the repository's
// credential environment, a cache directory and a temporary directory of the run's own,
// streams its standard output line by line to the caller, keeps the end of its standard
// error, and stops it when the caller's token is cancelled (SIGINT, which lets restic
// release its lock, then SIGKILL after a grace).
// restic's standard input is the null device: restic reads its password from standard input
// when the password file is empty, and it must never wait for, or take, the agent's input.
// restic writes its temporary pack files to TMPDIR, and a restic that is killed cannot remove
// them: each run gets "restic-tmp-{pid}-{seq}" in the state directory as TMPDIR, removed with
// all it holds when the run ends; one left by a run the agent did not see end goes at the
// next sweep of the state directory.
// restic stopped at some moments leaves its lock behind (a SIGINT between writing the lock
// file and taking it into its clean-up, or SIGKILL), so every run that was stopped or ended
// by a signal is followed by "restic unlock", which removes the locks of this host's restic
// processes that no longer run and leaves the others.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "rmm_base/rt/sync.hpp"
#include "rmm_restic/builders.hpp"
#include "rmm_restic/repo.hpp"

namespace rmm_restic::process {

inline constexpr std::string_view kBundledRestic = "/opt/veltrane/agent-server/bin/restic";
inline constexpr std::string_view kStateDir = "/var/opt/veltrane/agent-server/state";
inline constexpr std::string_view kCacheDir = "/var/opt/veltrane/agent-server/cache/restic";
inline constexpr std::chrono::milliseconds kStopGrace = std::chrono::seconds(10);
// How long the removal of stale locks after a stopped run may take before it is stopped.
inline constexpr std::chrono::milliseconds kUnlockLimit = std::chrono::seconds(60);

struct RunOutcome {
    // restic's exit code; -1 when ended by a signal or not awaited; 127 when not started
    // or the password file could not be written.
    int exit_code = 0;
    // The last five lines of standard error joined with "\n"; the failure text after a
    // start failure.
    std::string stderr_tail;
    // The whole standard error (valid UTF-8, else empty), for callers that read its lines.
    std::string stderr_text;
};

using LineHandler = std::function<void(std::string)>;

// Where a runner keeps its files.
struct Paths {
    std::filesystem::path state_dir{std::string(kStateDir)};
    std::filesystem::path cache_dir{std::string(kCacheDir)};
};

class ResticRunner {
  public:
    virtual ~ResticRunner() = default;
    // Runs restic with `args`; `on_line` gets every standard-output line, one call at a
    // time, never after the run has returned. When `cancel` fires, restic is stopped and
    // the run returns once it has exited and its stale locks are removed (the caller tells
    // a stop by the token).
    virtual boost::asio::awaitable<RunOutcome> run(Args args, repo::EnvPairs env,
                                                   std::string password, LineHandler& on_line,
                                                   rmm_base::rt::CancellationToken cancel) = 0;
};

class SystemRestic final : public ResticRunner {
  public:
    explicit SystemRestic(std::string program, Paths paths = {});
    // The bundled restic when it exists, else "restic" looked up in PATH at run time.
    static std::shared_ptr<SystemRestic> make_default(Paths paths = {});

    const std::string& program() const noexcept { return program_; }
    const Paths& paths() const noexcept { return paths_; }
    void set_stop_grace(std::chrono::milliseconds grace) { grace_ = grace; }
    void set_unlock_limit(std::chrono::milliseconds limit) { unlock_limit_ = limit; }

    // After a run whose restic was stopped by the token or ended by a signal (and whose
    // argument list starts with "-r" and the repository), removes the stale locks.
    boost::asio::awaitable<RunOutcome> run(Args args, repo::EnvPairs env, std::string password,
                                           LineHandler& on_line,
                                           rmm_base::rt::CancellationToken cancel) override;

    // "restic -r {repository} unlock": removes the locks whose restic process no longer runs
    // on this host; stopped like a cancelled run after the unlock limit. Logs
    // "backup.restic.unlock" (info) when restic exits 0, else "backup.restic.unlock_failed"
    // (warn). Returns restic's outcome.
    boost::asio::awaitable<RunOutcome> remove_stale_locks(std::string repository,
                                                          repo::EnvPairs env, std::string password);

  private:
    // One restic process; `ended_by_stop` is set when the token fired before it ended or
    // it ended by a signal.
    boost::asio::awaitable<RunOutcome> run_once(Args args, repo::EnvPairs env, std::string password,
                                                LineHandler& on_line,
                                                rmm_base::rt::CancellationToken cancel,
                                                bool& ended_by_stop);

    std::string program_;
    Paths paths_;
    std::chrono::milliseconds grace_ = kStopGrace;
    std::chrono::milliseconds unlock_limit_ = kUnlockLimit;
};

// Incremented once per password file; makes the names unique within the process.
extern std::atomic<std::uint64_t> PW_SEQ;

// The state directory: created 0700 when missing; refused when it is a symbolic link, not
// a directory or not owned by the agent's user; its mode is set to 0700.
[[nodiscard]] tl::expected<void, std::string> ensure_state_dir(const std::filesystem::path& dir);
// Creates `dir`/`name` with O_CREAT|O_EXCL|O_NOFOLLOW, mode 0600, and writes `content`. An
// existing file of that name is an error; a failed write removes the file.
[[nodiscard]] tl::expected<std::filesystem::path, std::string> write_private_file(
    const std::filesystem::path& dir, std::string_view name, std::string_view content);
// "restic-pw-{pid}-{seq}" in the state directory; the error is "pwfile: {}".
[[nodiscard]] tl::expected<std::filesystem::path, std::string> write_password_file(
    const std::filesystem::path& state_dir, std::string_view password);
// A directory of one restic run's own for its temporary files, "restic-tmp-{pid}-{seq}" in the
// state directory, mode 0700; the error is "tmpdir: {}".
[[nodiscard]] tl::expected<std::filesystem::path, std::string> make_run_temp_dir(
    const std::filesystem::path& state_dir);
// Removes a run's temporary directory and what it holds; errors are ignored.
void remove_run_temp_dir(const std::filesystem::path& dir) noexcept;
// Removes the agent's leftover private files (password, service-account and dump files) and
// the temporary directories of restic runs (with what they hold) from the state directory;
// returns how many entries it removed.
std::size_t sweep_state_dir(const std::filesystem::path& state_dir);

// The absolute path of `name` on the PATH of `env` ("KEY=VALUE" entries; the standard
// path when there is none); empty and relative PATH elements are skipped. `name` with a
// "/" is returned as given.
std::optional<std::string> find_program(std::string_view name, const std::vector<std::string>& env);

// The last five lines of `text` ("\n"-split, one "\r" before it removed; a final newline
// adds no empty line), joined with "\n".
std::string last_lines(std::string_view text, std::size_t n = 5);

// The agent's environment with `pairs` set in order.
std::vector<std::string> child_env(const repo::EnvPairs& pairs);

}  // namespace rmm_restic::process
