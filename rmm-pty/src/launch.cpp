// The shell's launch: policy check, shell choice, environment, and the start through
// setpriv on the PTY slave.
#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <rmm_base/io_error.hpp>
#include <rmm_base/log.hpp>
#include <rmm_base/rt/runtime.hpp>
#include <rmm_base/sandbox/spawn.hpp>
#include <rmm_base/text.hpp>

#include "rmm_pty/session.hpp"

namespace rmm_pty::session {
namespace {

namespace log = rmm_base::log;
using rmm_base::sandbox::types::ExecutionPolicy;
constexpr std::string_view kTarget = "rmm_pty::session";
constexpr const char* kLauncher = "/usr/bin/setpriv";
constexpr std::string_view kTerminalPath =
    "/usr/local/sbin:/usr/local/bin:/usr/sbin:/sbin:/usr/bin:/bin";

std::int32_t code_of(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

}  // namespace

boost::asio::awaitable<tl::expected<void, RmmError>> OutputSink::send_cast_upload(
    const types::SessionId&, std::string, std::string, std::string, std::string) {
    co_return tl::expected<void, RmmError>{};
}

tl::expected<void, RmmError> validate_terminal_policy(const ExecutionPolicy& policy,
                                                      const types::SessionSpec& spec) {
    const std::string& user = spec.user;
    if (user.empty()) return tl::unexpected(RmmError::pty_error("policy: target_user empty"));
    if (user == "root") {
        if (policy.allow_root) return {};
        return tl::unexpected(
            RmmError::pty_error("policy: target_user 'root' rejected: allow_root=false"));
    }
    if (user == policy.default_user) return {};
    for (const auto& allowed : policy.allow_user_switch)
        if (user == allowed) return {};
    return tl::unexpected(RmmError::pty_error("policy: target_user '" + user + "' not permitted"));
}

tl::expected<std::string, RmmError> resolve_shell_path(const types::SessionSpec& spec,
                                                       const ExecutionPolicy& policy) {
    if (!spec.shell) {
        if (policy.shells.bash.enabled) return policy.shells.bash.path;
        return tl::unexpected(RmmError::pty_error("policy: default shell bash is not enabled"));
    }
    const std::filesystem::path requested(*spec.shell);
    if (!requested.is_absolute())
        return tl::unexpected(RmmError::pty_error(
            "policy: shell path " + rmm_base::text::debug_quote(*spec.shell) + " is not absolute"));
    // Component-wise: repeated separators, a trailing separator and "." make no difference.
    auto components = [](const std::filesystem::path& p) {
        std::vector<std::string> out;
        for (const auto& c : p) {
            const std::string s = c.string();
            if (s.empty() || s == ".") continue;
            out.push_back(s);
        }
        return out;
    };
    const auto want = components(requested);
    for (const auto* shell :
         {&policy.shells.bash, &policy.shells.sh, &policy.shells.python3, &policy.shells.pwsh}) {
        if (shell->enabled && components(shell->path) == want) return *spec.shell;
    }
    return tl::unexpected(RmmError::pty_error(
        "policy: shell " + rmm_base::text::debug_quote(*spec.shell) + " is not an enabled shell"));
}

std::map<std::string, std::string> build_terminal_env(const ExecutionPolicy& policy,
                                                      const types::SessionSpec& spec,
                                                      std::string_view home,
                                                      std::string_view shell) {
    rmm_base::sandbox::types::ExecSpec request;
    request.execution_id = spec.session_id.str();
    request.target_user = spec.user;
    request.timeout_secs = 0;
    auto env = rmm_base::sandbox::spawn::build_env(policy, request, home, shell);
    if (auto it = env.find("PATH"); it != env.end()) it->second = std::string(kTerminalPath);
    return env;
}

std::vector<std::string> launcher_argv(const Account& account, std::string_view shell) {
    std::vector<std::string> argv{kLauncher,
                                  "--reuid=" + std::to_string(account.uid),
                                  "--regid=" + std::to_string(account.gid),
                                  "--init-groups",
                                  "--",
                                  std::string(shell)};
    if (std::filesystem::path(shell).filename().string() == "bash") argv.emplace_back("-l");
    argv.emplace_back("-i");
    return argv;
}

tl::expected<void, std::error_code> write_exec_attr(std::string_view bytes,
                                                    const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return tl::unexpected(std::error_code(errno, std::system_category()));
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    const int err = errno;
    ::close(fd);
    if (n < 0) return tl::unexpected(std::error_code(err, std::system_category()));
    return {};
}

UnconfinedTerminalCtx UnconfinedTerminalCtx::arm(const std::filesystem::path& exec_attr) {
    std::string ctx(kContext);
    ctx.push_back('\0');
    if (!write_exec_attr(ctx, exec_attr)) return UnconfinedTerminalCtx(false, exec_attr);
    log::debug(kTarget, "", {{"event", "pty.selinux.exec_context_armed"}, {"context", kContext}});
    return UnconfinedTerminalCtx(true, exec_attr);
}

void UnconfinedTerminalCtx::disarm() noexcept {
    if (!armed_) return;
    armed_ = false;
    (void)write_exec_attr({}, path_);
}

PtyChild::~PtyChild() {
    if (pid_ <= 0 || code_) return;
    // Never waited for: the shell is killed and reaped here (only on a failed open).
    kill();
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
}

void PtyChild::kill() noexcept {
    if (pid_ <= 0 || code_) return;
    (void)::kill(-pid_, SIGKILL);
    (void)::kill(pid_, SIGKILL);
}

tl::expected<std::optional<std::int32_t>, std::error_code> PtyChild::try_wait() {
    if (code_) return code_;
    int status = 0;
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r < 0) return tl::unexpected(std::error_code(errno, std::system_category()));
    if (r == 0) return std::optional<std::int32_t>{};
    code_ = code_of(status);
    return code_;
}

boost::asio::awaitable<tl::expected<std::int32_t, std::error_code>> PtyChild::wait() {
    using Result = tl::expected<std::int32_t, std::error_code>;
    if (code_) co_return *code_;
    if (pidfd_) {
        auto ex = co_await boost::asio::this_coro::executor;
        const int dup = ::fcntl(pidfd_.get(), F_DUPFD_CLOEXEC, 0);
        if (dup >= 0) {
            boost::asio::posix::stream_descriptor sd(ex, dup);
            boost::system::error_code ec;
            co_await sd.async_wait(boost::asio::posix::stream_descriptor::wait_read,
                                   boost::asio::redirect_error(boost::asio::use_awaitable, ec));
        }
    }
    int status = 0;
    for (;;) {
        const pid_t r = ::waitpid(pid_, &status, 0);
        if (r >= 0) break;
        if (errno == EINTR) continue;
        co_return Result(tl::unexpect, std::error_code(errno, std::system_category()));
    }
    code_ = code_of(status);
    co_return *code_;
}

tl::expected<PtyChild, RmmError> spawn_with_setuid(int slave, const std::string& shell,
                                                   const std::map<std::string, std::string>& env,
                                                   const std::string& cwd, const Account& account,
                                                   const rmm_base::sandbox::cgroup::Scope& scope,
                                                   const SelinuxPaths& selinux) {
    // Everything the child needs is made before the fork.
    std::vector<std::string> args = launcher_argv(account, shell);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::map<std::string, std::string> full = env;
    full["TERM"] = "xterm-256color";
    std::vector<std::string> entries;
    for (const auto& [k, v] : full) entries.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& e : entries) envp.push_back(e.data());
    envp.push_back(nullptr);

    int errpipe[2];
    if (::pipe2(errpipe, O_CLOEXEC) != 0)
        return tl::unexpected(RmmError::pty_error("pty: spawn: " + rmm_base::io_error_text(errno)));

    std::optional<UnconfinedTerminalCtx> selinux_ctx;
    if (::access(selinux.enforce.c_str(), F_OK) == 0)
        selinux_ctx.emplace(UnconfinedTerminalCtx::arm(selinux.exec_attr));

    sigset_t all, old;
    ::sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &old);
    const pid_t pid = ::fork();
    if (pid == 0) {
        // The child: async-signal-safe calls only.
        for (int sig = 1; sig < NSIG; ++sig) ::signal(sig, SIG_DFL);
        int err = 0;
        if (::setsid() < 0 || ::ioctl(slave, TIOCSCTTY, 0) < 0 || ::dup2(slave, 0) < 0 ||
            ::dup2(slave, 1) < 0 || ::dup2(slave, 2) < 0 || ::chdir(cwd.c_str()) < 0) {
            err = errno;
        } else {
            if (::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
                for (int fd = 3; fd < 65536; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
            }
            sigset_t none;
            ::sigemptyset(&none);
            ::sigprocmask(SIG_SETMASK, &none, nullptr);
            ::execve(kLauncher, argv.data(), envp.data());
            err = errno;
        }
        (void)!::write(errpipe[1], &err, sizeof err);
        ::_exit(127);
    }
    const int fork_err = errno;
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (selinux_ctx) selinux_ctx->disarm();
    ::close(errpipe[1]);
    if (pid < 0) {
        ::close(errpipe[0]);
        return tl::unexpected(
            RmmError::pty_error("pty: spawn: " + rmm_base::io_error_text(fork_err)));
    }
    int child_err = 0;
    ssize_t n;
    do {
        n = ::read(errpipe[0], &child_err, sizeof child_err);
    } while (n < 0 && errno == EINTR);
    ::close(errpipe[0]);
    if (n == static_cast<ssize_t>(sizeof child_err)) {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        return tl::unexpected(
            RmmError::pty_error("pty: spawn: " + rmm_base::io_error_text(child_err)));
    }
    rmm_base::UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    PtyChild child(pid, std::move(pidfd));
    if (child.pid() <= 0) return tl::unexpected(RmmError::pty_error("pty: no child pid"));
    if (auto added = scope.add_pid(static_cast<std::uint32_t>(pid)); !added)
        return tl::unexpected(RmmError::script_error(added.error().to_string()));
    return child;
}

}  // namespace rmm_pty::session
