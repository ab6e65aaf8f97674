// Child processes: the one way the agent runs external programs.
//
// Every child gets an argv vector (no shell unless the program is one), exactly the
// environment in `Command::env` (minus VELTRANE_BOOTSTRAP_TOKEN, which is never passed
// on), no descriptors above 2, its own process group, and optionally a working directory.
//
// Two ways to run one:
//  * `run(cmd, limits)`: blocking (call it on the blocking pool via rt::spawn_blocking).
//    Captures stdout/stderr up to byte caps (the rest is read and discarded so the child
//    never blocks), enforces a deadline on the child AND on its pipes (a grandchild that
//    keeps the pipes open cannot stall the caller), then SIGKILLs the whole group.
//  * `Child::spawn(ex, cmd)`: asynchronous streaming handle (read lines as they come,
//    write to stdin, wait, kill the group). Dropping the handle kills the group and
//    reaps the child.
//
//   process::Command cmd{.program = "/usr/bin/dpkg-query", .args = {"-W"},
//                        .env = process::current_env()};
//   process::env_set(cmd.env, "LC_ALL", "C");
//   auto out = co_await rt::spawn_blocking([&] { return process::run(cmd, {}); });
#pragma once

#include <rmm_base/rt/runtime.hpp>
#include <rmm_base/rt/sync.hpp>

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include <chrono>
#include <csignal>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rmm_base::process {

// Never passed to a child, whatever environment the caller builds.
inline constexpr std::string_view kBootstrapTokenVar = "VELTRANE_BOOTSTRAP_TOKEN";

struct Error {
    enum class Kind {
        Spawn,  // the program could not be started (missing, not executable, no resources)
        Io,     // a pipe or wait operation failed
        InvalidArgument,  // empty program, NUL byte in an argument or variable
    };
    Kind kind = Kind::Io;
    int os_error = 0;     // errno, 0 when none
    std::string message;  // used when os_error is 0
    // The OS message followed by " (os error N)" (rmm_base::io_error_text), e.g.
    // "No such file or directory (os error 2)"; `message` when there is no OS error.
    std::string to_string() const;
};

enum class StdinMode { Null, Pipe, Inherit /* the agent's own */ };
enum class OutputMode {
    Pipe,      // captured / readable
    Null,      // /dev/null
    ToStdout,  // stderr only: into the stdout pipe (2>&1)
    Inherit,   // the agent's own descriptor (its journal stream under systemd)
};

struct Command {
    // Absolute path, or a name looked up in the PATH of `env` (or the standard
    // "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin" when `env` has none).
    std::string program{};
    std::vector<std::string> args{};  // argv[1..]; argv[0] is `program`
    std::vector<std::string> env{};   // "KEY=VALUE" entries: the child's whole environment
    std::optional<std::filesystem::path> cwd{};
    StdinMode stdin_mode = StdinMode::Null;
    OutputMode stdout_mode = OutputMode::Pipe;
    OutputMode stderr_mode = OutputMode::Pipe;
    // When >= 0: the child's stdin (stdout) is a copy of this open descriptor, e.g. a file
    // the caller opened; `stdin_mode` (`stdout_mode`) is then not used. The caller keeps
    // and closes its own descriptor.
    int stdin_fd = -1;
    int stdout_fd = -1;
    // Started to outlive the agent (an install dispatched into a scope of its own, whose
    // package scripts restart the agent): `stop_children` leaves it running.
    bool survives_stop = false;
};

// Environment helpers ("KEY=VALUE" vectors).
std::vector<std::string> current_env();
// Replaces every entry of `key` by one "key=value" (appended when absent).
void env_set(std::vector<std::string>& env, std::string_view key, std::string_view value);
void env_remove(std::vector<std::string>& env, std::string_view key);
std::optional<std::string> env_get(const std::vector<std::string>& env, std::string_view key);

// How a child ended: an exit code or a terminating signal.
struct ExitStatus {
    std::optional<int> code;
    std::optional<int> signal;
    bool core_dumped = false;

    bool success() const noexcept { return code && *code == 0; }
    // "exit status: 3", "signal: 9 (SIGKILL)", "signal: 11 (SIGSEGV) (core dumped)".
    std::string to_string() const;
    static ExitStatus from_wait_status(int wstatus) noexcept;
    bool operator==(const ExitStatus&) const = default;
};

struct Limits {
    std::size_t stdout_cap = 4 * 1024 * 1024;
    std::size_t stderr_cap = 4 * 1024 * 1024;
    // After it: SIGKILL to the whole process group, pipes are no longer read.
    // nullopt = no deadline (only for programs that cannot hang).
    std::optional<std::chrono::milliseconds> deadline = std::chrono::seconds(15);
};

struct RunOutput {
    std::string stdout_bytes;  // raw bytes, at most stdout_cap
    std::string stderr_bytes;  // raw bytes, at most stderr_cap
    ExitStatus status;
    bool stdout_truncated = false;  // the child wrote more than the cap
    bool stderr_truncated = false;
    // The system error of a write of `input` that failed (EPIPE: the child closed its input
    // before reading it all); 0 when all of it was written.
    int input_error = 0;
    // The deadline passed before the child had exited and both pipes had closed; the
    // group was killed. `status` is then the child's (usually SIGKILL) and the captures
    // hold what had arrived.
    bool timed_out = false;
};

// Runs `cmd` to completion (blocking). With StdinMode::Pipe, `input` is written to the
// child's stdin, which is then closed. Errors only when the child cannot be started or
// waited for; a non-zero exit or a signal is a normal RunOutput.
[[nodiscard]] tl::expected<RunOutput, Error> run(Command cmd, const Limits& limits = {},
                                                 std::string_view input = {});

// For the agent's stop: from the call on no child is started (`run` and `Child::spawn` fail
// with an Error of kind Spawn, os_error ECANCELED), and every child started before it and not
// yet reaped (but those whose Command says `survives_stop`) is sent SIGKILL with its whole
// process group. Their owners reap them as usual; nothing is waited for here.
void stop_children();

enum class Stream { Stdout, Stderr };

// A running child for streaming use on the runtime. Methods are for one task at a time,
// except that the two streams may be read by two different tasks and `kill_group` may be
// called from any thread.
class Child {
  public:
    [[nodiscard]] static tl::expected<Child, Error> spawn(const rt::Executor& ex, Command cmd);

    Child(Child&&) noexcept;
    Child& operator=(Child&&) noexcept;
    ~Child();  // SIGKILL to the group (if not reaped yet) and reap

    int pid() const noexcept;

    // The next line without its "\n" (a "\r" before it is kept); a line longer than
    // `max_bytes` is returned in pieces of `max_bytes`. nullopt at end of stream (a last
    // line without "\n" is returned first). Error when the stream is not a pipe.
    boost::asio::awaitable<tl::expected<std::optional<std::string>, Error>> read_line(
        Stream s, std::size_t max_bytes = 64 * 1024);
    // Up to `max_bytes` bytes as they arrive; empty at end of stream.
    boost::asio::awaitable<tl::expected<std::string, Error>> read_some(
        Stream s, std::size_t max_bytes = 64 * 1024);
    // Reads `s` to its end and hands each whole line, however long, to `on_line` without its
    // "\n" and a "\r" before it (a last line without "\n" too), as long as the lines are
    // UTF-8. From the first line that is not, the rest is read and dropped, so the program
    // never meets a closed pipe.
    boost::asio::awaitable<void> for_each_utf8_line(Stream s,
                                                    std::function<void(std::string_view)> on_line);
    // Writes all of `data` (copied) to stdin.
    boost::asio::awaitable<tl::expected<void, Error>> write_stdin(std::string data);
    void close_stdin() noexcept;

    // Waits for the child to exit and reaps it (the pipes may still be open).
    boost::asio::awaitable<tl::expected<ExitStatus, Error>> wait();
    // Waits for the child to exit and reaps it, like wait(). When `token` is cancelled
    // first: sends `sig` to the process group, waits up to `grace` for the child to exit,
    // then sends SIGKILL to the group, and reaps it. The caller tells a stop from a normal
    // end by the token.
    boost::asio::awaitable<tl::expected<ExitStatus, Error>> wait_or_stop(
        rt::CancellationToken token, int sig, std::chrono::milliseconds grace);
    // Reaps the child if it has exited.
    [[nodiscard]] tl::expected<std::optional<ExitStatus>, Error> try_wait();
    // Sends `sig` to the child's process group; nothing once the child has been reaped.
    [[nodiscard]] tl::expected<void, Error> kill_group(int sig = SIGKILL);

  private:
    struct Impl;
    explicit Child(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace rmm_base::process
