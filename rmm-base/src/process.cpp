// Child processes: spawning, bounded blocking runs and the streaming Child handle.
#include <rmm_base/io_error.hpp>

#include <rmm_base/process.hpp>
#include <rmm_base/text.hpp>
#include "rmm_base/unique_fd.hpp"

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>
#include <unordered_set>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace rmm_base::process {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// ---- errors and small helpers -----------------------------------------------------------

std::string Error::to_string() const {
    return os_error ? io_error_text(os_error) : message;
}

namespace {

Error os_error(Error::Kind kind, int err) {
    return Error{kind, err, {}};
}

using Fd = rmm_base::UniqueFd;

// Writing to a pipe whose reader is gone must give EPIPE, not kill the agent.
void ignore_sigpipe_once() {
    static std::once_flag once;
    std::call_once(once, [] {
        struct sigaction old {};
        if (::sigaction(SIGPIPE, nullptr, &old) == 0 && old.sa_handler == SIG_DFL)
            ::signal(SIGPIPE, SIG_IGN);
    });
}

std::string_view env_key(std::string_view entry) {
    auto eq = entry.find('=');
    return eq == std::string_view::npos ? entry : entry.substr(0, eq);
}

bool has_nul(std::string_view s) {
    return s.find('\0') != std::string_view::npos;
}

constexpr std::string_view kDefaultPath =
    "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

// The executable for `program`: as given when it has a '/', else the first executable
// regular file in an absolute directory of PATH (empty and relative elements, which would
// name the working directory, are skipped). Error: errno as execvp would report it.
tl::expected<std::string, int> resolve_program(const std::string& program,
                                               const std::vector<std::string>& env) {
    if (program.find('/') != std::string::npos) return program;
    auto path = env_get(env, "PATH");
    std::string_view dirs = path ? std::string_view(*path) : kDefaultPath;
    int err = ENOENT;
    while (true) {
        auto colon = dirs.find(':');
        std::string_view dir = dirs.substr(0, colon);
        std::string candidate = std::string(dir) + "/" + program;
        struct stat st {};
        if (!dir.empty() && dir.front() == '/' && ::stat(candidate.c_str(), &st) == 0 &&
            S_ISREG(st.st_mode)) {
            if (::access(candidate.c_str(), X_OK) == 0) return candidate;
            err = EACCES;
        }
        if (colon == std::string_view::npos) break;
        dirs.remove_prefix(colon + 1);
    }
    return tl::unexpected(err);
}

bool set_nonblocking(int fd) {
    int fl = ::fcntl(fd, F_GETFL);
    return fl >= 0 && ::fcntl(fd, F_SETFL, fl | O_NONBLOCK) == 0;
}

// The children started and not yet reaped, by pid (each leads a process group of its own),
// and whether the agent's stop has come (see stop_children). Never destroyed: children may be
// reaped by threads still running at the process's exit.
struct Children {
    std::mutex mu;
    std::unordered_set<pid_t> running;
    bool stopped = false;
};

Children& children() {
    static Children* all = new Children();
    return *all;
}

// Called before `pid` is reaped: until then the pid names the child's group and no other.
void forget(pid_t pid) {
    std::lock_guard lk(children().mu);
    children().running.erase(pid);
}

struct Spawned {
    pid_t pid = -1;
    Fd stdin_w;
    Fd stdout_r;
    Fd stderr_r;
    Fd pidfd;  // -1 when the kernel has no pidfd_open
};

tl::expected<Spawned, Error> spawn_raw(const Command& cmd) {
    if (cmd.program.empty())
        return tl::unexpected(Error{Error::Kind::InvalidArgument, 0, "empty program"});
    if (has_nul(cmd.program) || std::any_of(cmd.args.begin(), cmd.args.end(), has_nul) ||
        std::any_of(cmd.env.begin(), cmd.env.end(), has_nul) ||
        (cmd.cwd && has_nul(cmd.cwd->native())))
        return tl::unexpected(
            Error{Error::Kind::InvalidArgument, 0, "NUL byte in a command argument"});
    if (cmd.stdout_mode == OutputMode::ToStdout)
        return tl::unexpected(
            Error{Error::Kind::InvalidArgument, 0, "stdout cannot be redirected to itself"});
    ignore_sigpipe_once();

    // Everything the child needs is prepared before the spawn.
    std::vector<std::string> env;
    env.reserve(cmd.env.size());
    for (const auto& e : cmd.env)
        if (e.find('=') != std::string::npos && env_key(e) != kBootstrapTokenVar &&
            !env_key(e).empty())
            env.push_back(e);
    auto exe = resolve_program(cmd.program, env);
    if (!exe) return tl::unexpected(os_error(Error::Kind::Spawn, exe.error()));

    std::vector<char*> argv;
    argv.reserve(cmd.args.size() + 2);
    argv.push_back(const_cast<char*>(cmd.program.c_str()));
    for (const auto& a : cmd.args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    envp.reserve(env.size() + 1);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    auto make_pipe = [](Fd& r, Fd& w) -> int {
        int p[2];
        if (::pipe2(p, O_CLOEXEC) != 0) return errno;
        r = Fd(p[0]);
        w = Fd(p[1]);
        return 0;
    };
    auto open_null = [](Fd& fd, int flags) -> int {
        fd = Fd(::open("/dev/null", flags | O_CLOEXEC));
        return fd ? 0 : errno;
    };

    Spawned out;
    Fd child_in, child_out, child_err;
    int err = 0;
    auto copy_fd = [](Fd& fd, int from) -> int {
        fd = Fd(::fcntl(from, F_DUPFD_CLOEXEC, 3));
        return fd ? 0 : errno;
    };
    // The agent's own stream; the null device when the agent runs with it closed.
    auto inherit_fd = [&](Fd& fd, int own) -> int {
        const int e = copy_fd(fd, own);
        return e == EBADF ? open_null(fd, own == STDIN_FILENO ? O_RDONLY : O_WRONLY) : e;
    };
    if (cmd.stdin_fd >= 0)
        err = copy_fd(child_in, cmd.stdin_fd);
    else if (cmd.stdin_mode == StdinMode::Pipe)
        err = make_pipe(child_in, out.stdin_w);
    else if (cmd.stdin_mode == StdinMode::Inherit)
        err = inherit_fd(child_in, STDIN_FILENO);
    else
        err = open_null(child_in, O_RDONLY);
    if (!err) {
        if (cmd.stdout_fd >= 0)
            err = copy_fd(child_out, cmd.stdout_fd);
        else if (cmd.stdout_mode == OutputMode::Inherit)
            err = inherit_fd(child_out, STDOUT_FILENO);
        else if (cmd.stdout_mode == OutputMode::Pipe)
            err = make_pipe(out.stdout_r, child_out);
        else
            err = open_null(child_out, O_WRONLY);
    }
    if (!err) {
        if (cmd.stderr_mode == OutputMode::Pipe)
            err = make_pipe(out.stderr_r, child_err);
        else if (cmd.stderr_mode == OutputMode::Null)
            err = open_null(child_err, O_WRONLY);
        else if (cmd.stderr_mode == OutputMode::Inherit)
            err = inherit_fd(child_err, STDERR_FILENO);
        // ToStdout: fd 2 becomes a copy of fd 1 in the child.
    }
    if (err) return tl::unexpected(os_error(Error::Kind::Spawn, err));

    // The child's descriptors must lie above 2, so that no dup2 below overwrites another
    // source (possible only when the agent itself runs with a standard descriptor closed).
    for (Fd* fd : {&child_in, &child_out, &child_err}) {
        if (*fd && fd->get() < 3) {
            Fd moved(::fcntl(fd->get(), F_DUPFD_CLOEXEC, 3));
            if (!moved) return tl::unexpected(os_error(Error::Kind::Spawn, errno));
            *fd = std::move(moved);
        }
    }
    const bool err_to_out = cmd.stderr_mode == OutputMode::ToStdout;

    // posix_spawn starts the child without copying the agent's address space (a fork of a
    // process with many threads and mappings costs far more than the program it runs) and
    // reports a failure before exec (chdir, exec itself) as its result. The child gets its
    // own process group, default signal handlers, an empty signal mask, the three standard
    // descriptors and nothing above them.
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    if (int e = ::posix_spawn_file_actions_init(&actions); e != 0)
        return tl::unexpected(os_error(Error::Kind::Spawn, e));
    if (int e = ::posix_spawnattr_init(&attr); e != 0) {
        ::posix_spawn_file_actions_destroy(&actions);
        return tl::unexpected(os_error(Error::Kind::Spawn, e));
    }
    sigset_t all, none;
    ::sigfillset(&all);
    ::sigemptyset(&none);
    int e = ::posix_spawnattr_setflags(
        &attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    if (e == 0) e = ::posix_spawnattr_setpgroup(&attr, 0);
    if (e == 0) e = ::posix_spawnattr_setsigdefault(&attr, &all);
    if (e == 0) e = ::posix_spawnattr_setsigmask(&attr, &none);
    if (e == 0) e = ::posix_spawn_file_actions_adddup2(&actions, child_in.get(), 0);
    if (e == 0) e = ::posix_spawn_file_actions_adddup2(&actions, child_out.get(), 1);
    if (e == 0)
        e = ::posix_spawn_file_actions_adddup2(&actions, err_to_out ? 1 : child_err.get(), 2);
    if (e == 0 && cmd.cwd) e = ::posix_spawn_file_actions_addchdir_np(&actions, cmd.cwd->c_str());
    if (e == 0) e = ::posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    pid_t pid = -1;
    {
        // Under the lock, so that the stop finds every child started before it and none
        // starts after it.
        std::lock_guard lk(children().mu);
        if (e == 0 && children().stopped) e = ECANCELED;
        if (e == 0)
            e = ::posix_spawn(&pid, exe->c_str(), &actions, &attr, argv.data(), envp.data());
        if (e == 0 && !cmd.survives_stop) children().running.insert(pid);
    }
    ::posix_spawn_file_actions_destroy(&actions);
    ::posix_spawnattr_destroy(&attr);
    if (e != 0) return tl::unexpected(os_error(Error::Kind::Spawn, e));

    // ---- parent ----
    child_in.reset();
    child_out.reset();
    child_err.reset();
    out.pid = pid;
    out.pidfd = Fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    if (out.pidfd) ::fcntl(out.pidfd.get(), F_SETFD, FD_CLOEXEC);
    return out;
}

// Reaps `pid`, retrying on EINTR.
ExitStatus reap(pid_t pid) {
    forget(pid);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return ExitStatus{};
    }
    return ExitStatus::from_wait_status(status);
}

// Reaps `pid` after it was sent SIGKILL without holding up the caller for long: a child
// that is not gone at once is reaped by a short-lived background thread.
void reap_soon(pid_t pid) {
    forget(pid);
    int status = 0;
    for (int i = 0; i < 20; ++i) {
        pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid || (r < 0 && errno != EINTR)) return;
        if (r == 0 && i < 19) ::usleep(100);
    }
    try {
        std::thread([pid] { (void)reap(pid); }).detach();
    } catch (...) {
        (void)reap(pid);
    }
}

// Capture of one pipe with a byte cap; bytes past the cap are read and dropped.
struct Capture {
    Fd fd;
    std::size_t cap = 0;
    std::string bytes;
    bool truncated = false;

    // Reads what is available; false at end of stream or on a read error.
    bool read_available() {
        char buf[8192];
        for (;;) {
            ssize_t n = ::read(fd.get(), buf, sizeof buf);
            if (n > 0) {
                std::size_t room = cap - bytes.size();
                if (static_cast<std::size_t>(n) > room) {
                    bytes.append(buf, room);
                    truncated = true;
                } else {
                    bytes.append(buf, static_cast<std::size_t>(n));
                }
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
            return false;  // end of stream, or an error that ends this capture
        }
    }
};

}  // namespace

// ---- environment ------------------------------------------------------------------------

std::vector<std::string> current_env() {
    std::vector<std::string> out;
    for (char** e = environ; e && *e; ++e) out.emplace_back(*e);
    return out;
}

void env_set(std::vector<std::string>& env, std::string_view key, std::string_view value) {
    env_remove(env, key);
    std::string entry(key);
    entry += '=';
    entry += value;
    env.push_back(std::move(entry));
}

void env_remove(std::vector<std::string>& env, std::string_view key) {
    env.erase(std::remove_if(env.begin(), env.end(),
                             [&](const std::string& e) {
                                 return e.find('=') != std::string::npos && env_key(e) == key;
                             }),
              env.end());
}

std::optional<std::string> env_get(const std::vector<std::string>& env, std::string_view key) {
    for (const auto& e : env)
        if (e.find('=') != std::string::npos && env_key(e) == key) return e.substr(key.size() + 1);
    return std::nullopt;
}

// ---- exit status ------------------------------------------------------------------------

ExitStatus ExitStatus::from_wait_status(int wstatus) noexcept {
    ExitStatus st;
    if (WIFEXITED(wstatus)) {
        st.code = WEXITSTATUS(wstatus);
    } else if (WIFSIGNALED(wstatus)) {
        st.signal = WTERMSIG(wstatus);
        st.core_dumped = WCOREDUMP(wstatus);
    }
    return st;
}

std::string ExitStatus::to_string() const {
    if (code) return "exit status: " + std::to_string(*code);
    if (signal) {
        std::string s = "signal: " + std::to_string(*signal);
        if (const char* abbrev = ::sigabbrev_np(*signal)) s += std::string(" (SIG") + abbrev + ")";
        if (core_dumped) s += " (core dumped)";
        return s;
    }
    return "unknown exit status";
}

// ---- blocking run -----------------------------------------------------------------------

// `cmd` is taken by value: callers hand their command over with std::move.
// NOLINTNEXTLINE(performance-unnecessary-value-param)
tl::expected<RunOutput, Error> run(Command cmd, const Limits& limits, std::string_view input) {
    if (cmd.stdout_mode == OutputMode::ToStdout)
        return tl::unexpected(
            Error{Error::Kind::InvalidArgument, 0, "stdout cannot be redirected to itself"});
    auto spawned = spawn_raw(cmd);
    if (!spawned) return tl::unexpected(spawned.error());
    Spawned& sp = *spawned;
    const pid_t pid = sp.pid;

    Capture out{std::move(sp.stdout_r), limits.stdout_cap, {}, false};
    Capture err{std::move(sp.stderr_r), limits.stderr_cap, {}, false};
    out.bytes.reserve(std::min<std::size_t>(limits.stdout_cap, 65536));
    Fd in = std::move(sp.stdin_w);
    std::string_view pending_input = input;
    if (in && pending_input.empty()) in.reset();
    for (Fd* f : {&out.fd, &err.fd, &in})
        if (*f) set_nonblocking(f->get());

    const std::optional<Clock::time_point> deadline =
        limits.deadline ? std::optional(Clock::now() + *limits.deadline) : std::nullopt;
    bool exited = false;
    bool timed_out = false;
    int input_error = 0;

    while (!(exited && !out.fd && !err.fd)) {
        int wait_ms = -1;
        if (deadline) {
            auto left =
                std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
            if (left <= 0) {
                // Deadline: the whole group goes (the child is not reaped yet, so its pid
                // still names this group).
                ::kill(-pid, SIGKILL);
                timed_out = true;
                break;
            }
            wait_ms = static_cast<int>(std::min<long long>(left, 1 << 30));
        }
        if (!exited && !sp.pidfd) wait_ms = wait_ms < 0 ? 20 : std::min(wait_ms, 20);

        std::array<pollfd, 4> pfds{};
        std::size_t n = 0;
        auto add = [&](const Fd& fd, short events) -> int {
            if (!fd) return -1;
            pfds[n] = pollfd{fd.get(), events, 0};
            return static_cast<int>(n++);
        };
        const int i_out = add(out.fd, POLLIN);
        const int i_err = add(err.fd, POLLIN);
        const int i_in = add(in, POLLOUT);
        const int i_pid = exited ? -1 : add(sp.pidfd, POLLIN);
        int r = ::poll(pfds.data(), n, wait_ms);
        if (r < 0 && errno != EINTR) {
            int e = errno;
            ::kill(-pid, SIGKILL);
            (void)reap(pid);
            return tl::unexpected(os_error(Error::Kind::Io, e));
        }
        auto ready = [&](int i) {
            return i >= 0 && r > 0 && pfds[static_cast<std::size_t>(i)].revents != 0;
        };
        if (ready(i_out) && !out.read_available()) out.fd.reset();
        if (ready(i_err) && !err.read_available()) err.fd.reset();
        if (ready(i_in)) {
            ssize_t w = ::write(in.get(), pending_input.data(), pending_input.size());
            if (w > 0) pending_input.remove_prefix(static_cast<std::size_t>(w));
            const bool failed = w < 0 && errno != EINTR && errno != EAGAIN;
            if (failed) input_error = errno;
            if (failed || pending_input.empty()) in.reset();
        }
        if (!exited && (ready(i_pid) || !sp.pidfd)) {
            // Ask without reaping (WNOWAIT): until reaped, the pid cannot be reused, so a
            // later kill of the group cannot hit a stranger.
            siginfo_t si{};
            if (::waitid(P_PID, static_cast<id_t>(pid), &si, WEXITED | WNOHANG | WNOWAIT) == 0) {
                if (si.si_pid == pid) exited = true;
            } else if (errno != EINTR) {
                int e = errno;
                ::kill(-pid, SIGKILL);
                (void)reap(pid);
                return tl::unexpected(os_error(Error::Kind::Io, e));
            }
        }
    }
    // Input left unwritten when the child had ended: it closed its input unread.
    if (input_error == 0 && in && !pending_input.empty() && !timed_out) input_error = EPIPE;
    in.reset();
    out.fd.reset();
    err.fd.reset();

    RunOutput result;
    result.status = reap(pid);
    result.stdout_bytes = std::move(out.bytes);
    result.stderr_bytes = std::move(err.bytes);
    result.stdout_truncated = out.truncated;
    result.stderr_truncated = err.truncated;
    result.timed_out = timed_out;
    result.input_error = input_error;
    return result;
}

void stop_children() {
    std::lock_guard lk(children().mu);
    children().stopped = true;
    for (const pid_t pid : children().running) ::kill(-pid, SIGKILL);
}

// ---- streaming child --------------------------------------------------------------------

struct Child::Impl {
    explicit Impl(const rt::Executor& ex) : ex(ex) {}
    ~Impl() {
        std::lock_guard lk(mu);
        if (!reaped && pid > 1) {
            ::kill(-pid, SIGKILL);
            reap_soon(pid);
            reaped = true;
        }
    }

    struct Reader {
        std::optional<asio::posix::stream_descriptor> sd;
        std::string buf;
        bool eof = false;
    };

    rt::Executor ex;
    pid_t pid = -1;
    std::mutex mu;  // pid lifetime: reaped / status
    bool reaped = false;
    std::optional<ExitStatus> status;
    std::optional<asio::posix::stream_descriptor> in;
    Reader out, err;
    std::optional<asio::posix::stream_descriptor> pidfd;

    Reader* reader(Stream s) { return s == Stream::Stdout ? &out : &err; }

    // Reaps if exited (non-blocking). Caller holds mu.
    tl::expected<bool, Error> try_reap_locked() {
        if (reaped) return true;
        // Asked first without reaping (WNOWAIT), so that the pid is forgotten while it still
        // names the exited child.
        siginfo_t si{};
        int rc;
        do {
            rc = ::waitid(P_PID, static_cast<id_t>(pid), &si, WEXITED | WNOHANG | WNOWAIT);
        } while (rc < 0 && errno == EINTR);
        if (rc < 0) return tl::unexpected(os_error(Error::Kind::Io, errno));
        if (si.si_pid != pid) return false;
        forget(pid);
        int wstatus = 0;
        pid_t r;
        do {
            r = ::waitpid(pid, &wstatus, 0);
        } while (r < 0 && errno == EINTR);
        if (r < 0) return tl::unexpected(os_error(Error::Kind::Io, errno));
        reaped = true;
        status = ExitStatus::from_wait_status(wstatus);
        return true;
    }

    // Reads more bytes into the reader's buffer; false at end of stream.
    asio::awaitable<tl::expected<bool, Error>> fill(Reader& rd, std::size_t max) {
        if (!rd.sd)
            co_return tl::unexpected(
                Error{Error::Kind::InvalidArgument, 0, "stream is not a pipe"});
        if (rd.eof) co_return false;
        char chunk[8192];
        boost::system::error_code ec;
        std::size_t n =
            co_await rd.sd->async_read_some(asio::buffer(chunk, std::min(max, sizeof chunk)),
                                            asio::redirect_error(asio::use_awaitable, ec));
        rd.buf.append(chunk, n);
        if (ec) {
            if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
            rd.eof = true;
            if (ec != asio::error::eof)
                co_return tl::unexpected(os_error(Error::Kind::Io, ec.value()));
            co_return n > 0;
        }
        co_return true;
    }
};

Child::Child(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Child::Child(Child&&) noexcept = default;
Child& Child::operator=(Child&&) noexcept = default;
Child::~Child() = default;

// NOLINTNEXTLINE(performance-unnecessary-value-param): taken by value like run()'s.
tl::expected<Child, Error> Child::spawn(const rt::Executor& ex, Command cmd) {
    auto spawned = spawn_raw(cmd);
    if (!spawned) return tl::unexpected(spawned.error());
    auto impl = std::make_unique<Impl>(ex);
    impl->pid = spawned->pid;
    try {
        if (spawned->stdin_w) impl->in.emplace(ex, spawned->stdin_w.release());
        if (spawned->stdout_r) impl->out.sd.emplace(ex, spawned->stdout_r.release());
        if (spawned->stderr_r) impl->err.sd.emplace(ex, spawned->stderr_r.release());
        if (spawned->pidfd) impl->pidfd.emplace(ex, spawned->pidfd.release());
    } catch (const boost::system::system_error& e) {
        return tl::unexpected(os_error(Error::Kind::Io, e.code().value()));  // impl kills and reaps
    }
    return Child(std::move(impl));
}

int Child::pid() const noexcept {
    return impl_ ? impl_->pid : -1;
}

asio::awaitable<tl::expected<std::optional<std::string>, Error>> Child::read_line(
    Stream s, std::size_t max_bytes) {
    Impl* im = impl_.get();
    auto& rd = *im->reader(s);
    if (max_bytes == 0) max_bytes = 1;
    std::size_t scanned = 0;
    for (;;) {
        auto nl = rd.buf.find('\n', scanned);
        if (nl != std::string::npos && nl <= max_bytes) {
            std::string line = rd.buf.substr(0, nl);
            rd.buf.erase(0, nl + 1);
            co_return std::optional<std::string>(std::move(line));
        }
        if (rd.buf.size() >= max_bytes) {
            std::string piece = rd.buf.substr(0, max_bytes);
            rd.buf.erase(0, max_bytes);
            co_return std::optional<std::string>(std::move(piece));
        }
        scanned = rd.buf.size();
        if (rd.eof) {
            if (rd.buf.empty()) co_return std::optional<std::string>();
            std::string last = std::move(rd.buf);
            rd.buf.clear();
            co_return std::optional<std::string>(std::move(last));
        }
        auto more = co_await im->fill(rd, 8192);
        if (!more) co_return tl::unexpected(more.error());
    }
}

asio::awaitable<tl::expected<std::string, Error>> Child::read_some(Stream s,
                                                                   std::size_t max_bytes) {
    Impl* im = impl_.get();
    auto& rd = *im->reader(s);
    if (max_bytes == 0) max_bytes = 1;
    if (rd.buf.empty()) {
        auto more = co_await im->fill(rd, max_bytes);
        if (!more) co_return tl::unexpected(more.error());
    }
    std::size_t n = std::min(max_bytes, rd.buf.size());
    std::string piece = rd.buf.substr(0, n);
    rd.buf.erase(0, n);
    co_return piece;
}

asio::awaitable<void> Child::for_each_utf8_line(Stream s,
                                                std::function<void(std::string_view)> on_line) {
    bool delivering = true;
    std::string pending;
    auto deliver = [&](std::string_view line) {
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (!rmm_base::text::is_utf8(line)) {
            delivering = false;
            return;
        }
        on_line(line);
    };
    for (;;) {
        auto chunk = co_await read_some(s, 8 * 1024);
        if (!chunk || chunk->empty()) break;
        if (!delivering) continue;
        pending += *chunk;
        std::size_t start = 0;
        for (std::size_t nl; delivering && (nl = pending.find('\n', start)) != std::string::npos;
             start = nl + 1)
            deliver(std::string_view(pending).substr(start, nl - start));
        pending.erase(0, start);
        if (!delivering) pending.clear();
    }
    if (delivering && !pending.empty()) deliver(pending);
}

asio::awaitable<tl::expected<void, Error>> Child::write_stdin(std::string data) {
    Impl* im = impl_.get();
    if (!im->in)
        co_return tl::unexpected(Error{Error::Kind::InvalidArgument, 0, "stdin is not a pipe"});
    boost::system::error_code ec;
    co_await asio::async_write(*im->in, asio::buffer(data),
                               asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
    if (ec) co_return tl::unexpected(os_error(Error::Kind::Io, ec.value()));
    co_return tl::expected<void, Error>{};
}

void Child::close_stdin() noexcept {
    if (impl_ && impl_->in) {
        boost::system::error_code ec;
        impl_->in->close(ec);
        impl_->in.reset();
    }
}

asio::awaitable<tl::expected<ExitStatus, Error>> Child::wait() {
    Impl* im = impl_.get();
    for (;;) {
        {
            std::lock_guard lk(im->mu);
            auto r = im->try_reap_locked();
            if (!r) co_return tl::unexpected(r.error());
            if (*r) co_return *im->status;
        }
        if (im->pidfd) {
            boost::system::error_code ec;
            co_await im->pidfd->async_wait(asio::posix::stream_descriptor::wait_read,
                                           asio::redirect_error(asio::use_awaitable, ec));
            if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
            if (ec) co_return tl::unexpected(os_error(Error::Kind::Io, ec.value()));
        } else {
            asio::steady_timer t(im->ex, std::chrono::milliseconds(20));
            co_await t.async_wait(asio::use_awaitable);
        }
    }
}

asio::awaitable<tl::expected<ExitStatus, Error>> Child::wait_or_stop(
    rt::CancellationToken token, int sig, std::chrono::milliseconds grace) {
    Impl* im = impl_.get();
    constexpr auto kPoll = std::chrono::milliseconds(10);
    auto reaped = [im]() -> tl::expected<bool, Error> {
        std::lock_guard lk(im->mu);
        return im->try_reap_locked();
    };
    for (;;) {
        auto r = reaped();
        if (!r) co_return tl::unexpected(r.error());
        if (*r) co_return *im->status;
        if (token.is_cancelled()) break;
        asio::steady_timer t(im->ex, kPoll);
        co_await t.async_wait(asio::use_awaitable);
    }
    (void)kill_group(sig);
    const auto until = std::chrono::steady_clock::now() + grace;
    for (;;) {
        auto r = reaped();
        if (!r) co_return tl::unexpected(r.error());
        if (*r) co_return *im->status;
        if (std::chrono::steady_clock::now() >= until) break;
        asio::steady_timer t(im->ex, kPoll);
        co_await t.async_wait(asio::use_awaitable);
    }
    (void)kill_group(SIGKILL);
    auto op = wait();
    auto st = co_await std::move(op);
    co_return st;
}

tl::expected<std::optional<ExitStatus>, Error> Child::try_wait() {
    std::lock_guard lk(impl_->mu);
    auto r = impl_->try_reap_locked();
    if (!r) return tl::unexpected(r.error());
    if (!*r) return std::optional<ExitStatus>();
    return impl_->status;
}

tl::expected<void, Error> Child::kill_group(int sig) {
    std::lock_guard lk(impl_->mu);
    if (impl_->reaped || impl_->pid <= 1) return {};
    if (::kill(-impl_->pid, sig) != 0 && errno != ESRCH)
        return tl::unexpected(os_error(Error::Kind::Io, errno));
    return {};
}

}  // namespace rmm_base::process
