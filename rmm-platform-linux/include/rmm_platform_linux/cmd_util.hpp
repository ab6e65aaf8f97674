// The bounded subprocess runner and the command source the collectors run programs through.
//
// Every program a collector runs goes through a `CommandSource`: the system source starts
// real children on the process layer; tests hand in a source with canned outputs. The
// runner functions below prepare the command (locale, limits) and call the source.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include <rmm_common/error.hpp>

namespace rmm_platform_linux::cmd_util {

using rmm_common::error::RmmError;

// A prepared command: program (looked up on PATH when it has no "/"), arguments, and
// environment variables set on top of the agent's own environment.
struct Command {
    std::string program;
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> env;

    Command() = default;
    Command(std::string program_, std::vector<std::string> args_ = {})
        : program(std::move(program_)), args(std::move(args_)) {}
    // Sets a variable, replacing an earlier setting of the same name.
    Command& set_env(std::string name, std::string value);
    // "program arg1 arg2" (for logs and canned-output keys).
    std::string display() const;
};

// How a child ended: a normal exit with its code, or the signal that killed it.
struct ExitStatus {
    bool signaled = false;
    int code = 0;  // exit code, or the signal number when `signaled`
    bool success() const noexcept { return !signaled && code == 0; }
    // Debug form: "exit status: 3" or "signal: 9".
    std::string debug() const;
    bool operator==(const ExitStatus&) const = default;
};

// One finished run.
struct BoundedOutput {
    std::string stdout_bytes;
    std::string stderr_bytes;
    ExitStatus status;
    bool stdout_truncated = false;
    bool stderr_truncated = false;
};

// Runs commands to completion: standard input from the null device, both output streams
// captured up to their caps (the rest drained and dropped, only flagged), the child and its
// process group killed at the deadline.
class CommandSource {
  public:
    virtual ~CommandSource() = default;
    [[nodiscard]] virtual tl::expected<BoundedOutput, RmmError> run(
        const Command& command, std::size_t stdout_cap, std::size_t stderr_cap,
        std::chrono::milliseconds deadline) = 0;
};

// The source that starts real children.
std::shared_ptr<CommandSource> system_command_source();

// Caps and deadline of the collectors' runs.
inline constexpr std::size_t kProbeCap = 4 * 1024 * 1024;
inline constexpr std::size_t kSmallErrCap = 64 * 1024;
inline constexpr std::size_t kSoftwareOutCap = 32 * 1024 * 1024;
inline constexpr std::chrono::milliseconds kDeadline{15000};

// Reads a pipe to its end keeping at most `cap` bytes (the rest is read and dropped);
// returns the bytes and whether more than `cap` arrived. Closes `fd`.
std::pair<std::string, bool> read_capped(int fd, std::size_t cap);

// Runs `command` with LC_ALL and LANG set to C. Errors: Io (cannot start, or waiting
// failed), Timeout "subprocess exceeded {N}s" at the deadline.
[[nodiscard]] tl::expected<BoundedOutput, RmmError> run_bounded(CommandSource& source,
                                                                Command command,
                                                                std::size_t stdout_cap,
                                                                std::size_t stderr_cap,
                                                                std::chrono::milliseconds deadline);
// The same on the system source.
[[nodiscard]] tl::expected<BoundedOutput, RmmError> run_bounded(Command command,
                                                                std::size_t stdout_cap,
                                                                std::size_t stderr_cap,
                                                                std::chrono::milliseconds deadline);

// Standard output of a successful run (exit code 0) as lossy UTF-8, or nothing (with a debug
// record under `label`). 4 MiB caps, 15 s deadline, C locale.
std::optional<std::string> probe_stdout_lossy(CommandSource& source, Command command,
                                              std::string_view label);

// A plain program run with the agent's own environment (no forced locale), bounded like
// the others (15 s, 4 MiB of standard output): standard output as lossy UTF-8 when the
// child ended with exit code 0, nothing otherwise.
std::optional<std::string> run_plain(CommandSource& source, const Command& command);

}  // namespace rmm_platform_linux::cmd_util
