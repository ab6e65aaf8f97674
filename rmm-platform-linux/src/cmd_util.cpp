#include "rmm_platform_linux/cmd_util.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include <rmm_base/log.hpp>
#include <rmm_base/process.hpp>

#include "text_util.hpp"

namespace rmm_platform_linux::cmd_util {

using rmm_common::error::IoError;

namespace {

constexpr std::string_view kTarget = "rmm_platform_linux::cmd_util";

// "15s", "1.5s", "0.25s".
std::string seconds_text(std::chrono::milliseconds d) {
    auto ms = d.count();
    if (ms % 1000 == 0) return std::to_string(ms / 1000) + "s";
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.3f", static_cast<double>(ms) / 1000.0);
    std::string s = buf;
    while (!s.empty() && s.back() == '0') s.pop_back();
    return s + "s";
}

class SystemCommandSource final : public CommandSource {
  public:
    tl::expected<BoundedOutput, RmmError> run(const Command& command, std::size_t stdout_cap,
                                              std::size_t stderr_cap,
                                              std::chrono::milliseconds deadline) override {
        namespace process = rmm_base::process;
        process::Command cmd;
        cmd.program = command.program;
        cmd.args = command.args;
        cmd.env = process::current_env();
        for (const auto& [name, value] : command.env) process::env_set(cmd.env, name, value);
        cmd.stdin_mode = process::StdinMode::Null;
        process::Limits limits;
        limits.stdout_cap = stdout_cap;
        limits.stderr_cap = stderr_cap;
        limits.deadline = deadline;
        auto out = process::run(std::move(cmd), limits);
        if (!out) {
            const auto& e = out.error();
            IoError io = e.os_error != 0 ? IoError::from_errno(e.os_error)
                                         : IoError::custom("Other", e.message);
            return tl::unexpected(RmmError::io(std::move(io)));
        }
        // At the deadline the whole group is killed. A child that had already exited by
        // itself (a descendant kept the pipes open) still gives its own result; a child
        // that was still running is a timeout.
        if (out->timed_out && !out->status.code)
            return tl::unexpected(
                RmmError::timeout("subprocess exceeded " + seconds_text(deadline)));
        BoundedOutput result;
        result.stdout_bytes = std::move(out->stdout_bytes);
        result.stderr_bytes = std::move(out->stderr_bytes);
        result.stdout_truncated = out->stdout_truncated;
        result.stderr_truncated = out->stderr_truncated;
        if (out->status.signal) {
            result.status = ExitStatus{true, *out->status.signal};
        } else {
            result.status = ExitStatus{false, out->status.code.value_or(0)};
        }
        return result;
    }
};

}  // namespace

Command& Command::set_env(std::string name, std::string value) {
    auto it = std::find_if(env.begin(), env.end(), [&](const auto& e) { return e.first == name; });
    if (it != env.end())
        it->second = std::move(value);
    else
        env.emplace_back(std::move(name), std::move(value));
    return *this;
}

std::string Command::display() const {
    std::string s = program;
    for (const auto& a : args) {
        s.push_back(' ');
        s.append(a);
    }
    return s;
}

std::string ExitStatus::debug() const {
    return signaled ? "signal: " + std::to_string(code) : "exit status: " + std::to_string(code);
}

std::shared_ptr<CommandSource> system_command_source() {
    static const auto source = std::make_shared<SystemCommandSource>();
    return source;
}

std::pair<std::string, bool> read_capped(int fd, std::size_t cap) {
    std::string buf;
    buf.reserve(std::min<std::size_t>(cap, 65536));
    bool truncated = false;
    char chunk[8192];
    while (true) {
        ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        auto got = static_cast<std::size_t>(n);
        if (!truncated && buf.size() + got > cap) {
            buf.append(chunk, cap - buf.size());
            truncated = true;
        } else if (!truncated) {
            buf.append(chunk, got);
        }
    }
    ::close(fd);
    return {std::move(buf), truncated};
}

tl::expected<BoundedOutput, RmmError> run_bounded(CommandSource& source, Command command,
                                                  std::size_t stdout_cap, std::size_t stderr_cap,
                                                  std::chrono::milliseconds deadline) {
    command.set_env("LC_ALL", "C");
    command.set_env("LANG", "C");
    return source.run(command, stdout_cap, stderr_cap, deadline);
}

tl::expected<BoundedOutput, RmmError> run_bounded(Command command, std::size_t stdout_cap,
                                                  std::size_t stderr_cap,
                                                  std::chrono::milliseconds deadline) {
    return run_bounded(*system_command_source(), std::move(command), stdout_cap, stderr_cap,
                       deadline);
}

std::optional<std::string> probe_stdout_lossy(CommandSource& source, Command command,
                                              std::string_view label) {
    command.set_env("LC_ALL", "C");
    command.set_env("LANG", "C");
    auto out = run_bounded(source, std::move(command), kProbeCap, kProbeCap, kDeadline);
    if (!out) {
        rmm_base::log::debug(kTarget, "subprocess failed",
                             {{"label", label}, {"error", out.error().to_string()}});
        return std::nullopt;
    }
    if (!out->status.success()) {
        rmm_base::log::debug(kTarget, "subprocess returned non-zero",
                             {{"label", label}, {"out.status", out->status.debug()}});
        return std::nullopt;
    }
    return detail::utf8_lossy(out->stdout_bytes);
}

std::optional<std::string> run_plain(CommandSource& source, const Command& command) {
    auto out = source.run(command, kProbeCap, kSmallErrCap, kDeadline);
    if (!out || !out->status.success()) return std::nullopt;
    return detail::utf8_lossy(out->stdout_bytes);
}

}  // namespace rmm_platform_linux::cmd_util
