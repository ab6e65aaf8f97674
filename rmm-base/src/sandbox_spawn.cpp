#include <rmm_base/sandbox/spawn.hpp>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>

#include <rmm_base/io_error.hpp>
#include <rmm_base/text.hpp>

namespace rmm_base::sandbox::spawn {

namespace {

constexpr std::uint64_t kCloneVm = 0x00000100ULL;
constexpr std::uint64_t kCloneVfork = 0x00004000ULL;
constexpr std::uint64_t kClonePidfd = 0x00001000ULL;
constexpr std::uint64_t kCloneIntoCgroup = 0x200000000ULL;
constexpr long kSysClone3 = 435;
constexpr long kSysCloseRange = 436;
constexpr unsigned kCloseRangeCloexec = 1U << 2;
constexpr std::size_t kChildStack = 64 * 1024;

Error spawn_error(std::string what) {
    return Error{Error::Kind::Spawn, std::move(what)};
}

// ---- the child ---------------------------------------------------------------------------
// Runs on its own stack in the agent's address space (the agent's calling thread waits
// until the child has called execve or exited). Only raw system calls: no allocation, no
// locks, nothing of the C library that coordinates with the agent's other threads.

#if defined(__x86_64__)
inline long raw_syscall(long n, long a = 0, long b = 0, long c = 0, long d = 0, long e = 0,
                        long f = 0) {
    long ret;
    register long r10 __asm__("r10") = d;
    register long r8 __asm__("r8") = e;
    register long r9 __asm__("r9") = f;
    __asm__ volatile("syscall"
                     : "=a"(ret)
                     : "0"(n), "D"(a), "S"(b), "d"(c), "r"(r10), "r"(r8), "r"(r9)
                     : "rcx", "r11", "memory");
    return ret;
}
#else
inline long raw_syscall(long n, long a = 0, long b = 0, long c = 0, long d = 0, long e = 0,
                        long f = 0) {
    const long r = ::syscall(n, a, b, c, d, e, f);
    return r < 0 ? -errno : r;
}
#endif

struct KernelSigaction {
    void* handler;
    unsigned long flags;
    void* restorer;
    std::uint64_t mask;
};

struct ChildArgs {
    const char* path = nullptr;
    char* const* argv = nullptr;
    char* const* envp = nullptr;
    const char* cwd = nullptr;
    int stdin_fd = -1;
    int stdout_fd = -1;
    int stderr_fd = -1;
    int err_fd = -1;
    int procs_fd = -1;  // written by the child when it was not cloned into its group
    int memfd = -1;     // kept open across exec
    const gid_t* groups = nullptr;
    std::size_t ngroups = 0;
    uid_t uid = 0;
    gid_t gid = 0;
};

[[noreturn]] __attribute__((noinline)) void child_fail(const ChildArgs* a, long neg_errno) {
    int e = static_cast<int>(-neg_errno);
    raw_syscall(SYS_write, a->err_fd, reinterpret_cast<long>(&e), sizeof e);
    for (;;) raw_syscall(SYS_exit_group, 127);
}

extern "C" __attribute__((noinline, no_sanitize_address)) int veltrane_script_child(void* p) {
    const auto* a = static_cast<const ChildArgs*>(p);
    long r;
    // Default dispositions for every handled signal (the agent's handlers must not run here).
    for (int sig = 1; sig < 65; ++sig) {
        KernelSigaction old{};
        if (raw_syscall(SYS_rt_sigaction, sig, 0, reinterpret_cast<long>(&old), 8) != 0) continue;
        if (old.handler == reinterpret_cast<void*>(SIG_IGN) ||
            old.handler == reinterpret_cast<void*>(SIG_DFL))
            continue;
        KernelSigaction dfl{};
        dfl.handler = reinterpret_cast<void*>(SIG_DFL);
        raw_syscall(SYS_rt_sigaction, sig, reinterpret_cast<long>(&dfl), 0, 8);
    }
    // Its own process group: a script's `kill 0` must not reach the agent.
    if ((r = raw_syscall(SYS_setpgid, 0, 0)) < 0) child_fail(a, r);
    if (a->procs_fd >= 0) {
        char buf[16];
        long pid = raw_syscall(SYS_getpid);
        if (pid <= 0) pid = 0;
        int n = 0;
        char rev[16];
        do {
            rev[n++] = static_cast<char>('0' + pid % 10);
            pid /= 10;
        } while (pid > 0 && n < 15);
        for (int i = 0; i < n; ++i) buf[i] = rev[n - 1 - i];
        int off = 0;
        while (off < n) {
            r = raw_syscall(SYS_write, a->procs_fd, reinterpret_cast<long>(buf + off), n - off);
            if (r < 0) child_fail(a, r);
            if (r == 0) child_fail(a, -EIO);
            off += static_cast<int>(r);
        }
    }
    if ((r = raw_syscall(SYS_setgroups, static_cast<long>(a->ngroups),
                         reinterpret_cast<long>(a->groups))) < 0)
        child_fail(a, r);
    if ((r = raw_syscall(SYS_setgid, a->gid)) < 0) child_fail(a, r);
    if ((r = raw_syscall(SYS_setuid, a->uid)) < 0) child_fail(a, r);
    const int from[3] = {a->stdin_fd, a->stdout_fd, a->stderr_fd};
    for (int target = 0; target < 3; ++target) {
        if ((r = raw_syscall(SYS_dup3, from[target], target, 0)) < 0) child_fail(a, r);
    }
    // Nothing above 2 survives the exec but the body's memory file.
    if ((r = raw_syscall(kSysCloseRange, 3, ~0U, kCloseRangeCloexec)) < 0) child_fail(a, r);
    if (a->memfd >= 0 && (r = raw_syscall(SYS_fcntl, a->memfd, F_SETFD, 0)) < 0) child_fail(a, r);
    if ((r = raw_syscall(SYS_chdir, reinterpret_cast<long>(a->cwd))) < 0) child_fail(a, r);
    std::uint64_t empty = 0;
    raw_syscall(SYS_rt_sigprocmask, SIG_SETMASK, reinterpret_cast<long>(&empty), 0, 8);
    r = raw_syscall(SYS_execve, reinterpret_cast<long>(a->path), reinterpret_cast<long>(a->argv),
                    reinterpret_cast<long>(a->envp));
    child_fail(a, r);
}

struct CloneArgs {
    std::uint64_t flags;
    std::uint64_t pidfd;
    std::uint64_t child_tid;
    std::uint64_t parent_tid;
    std::uint64_t exit_signal;
    std::uint64_t stack;
    std::uint64_t stack_size;
    std::uint64_t tls;
    std::uint64_t set_tid;
    std::uint64_t set_tid_size;
    std::uint64_t cgroup;
};

// Starts the child without copying the address space: clone3 with CLONE_VM|CLONE_VFORK
// (and CLONE_INTO_CGROUP when given a group). The parent's pid or -errno.
long start_child(ChildArgs* args, int cgroup_fd, int* pidfd, void* stack) {
#if defined(__x86_64__)
    CloneArgs ca{};
    ca.flags = kCloneVm | kCloneVfork | kClonePidfd | (cgroup_fd >= 0 ? kCloneIntoCgroup : 0);
    ca.pidfd = reinterpret_cast<std::uint64_t>(pidfd);
    ca.exit_signal = SIGCHLD;
    ca.stack = reinterpret_cast<std::uint64_t>(stack);
    ca.stack_size = kChildStack;
    ca.cgroup = cgroup_fd >= 0 ? static_cast<std::uint64_t>(cgroup_fd) : 0;
    long ret;
    register void* fn __asm__("r12") = reinterpret_cast<void*>(&veltrane_script_child);
    register void* arg __asm__("r13") = args;
    __asm__ volatile(
        "syscall\n\t"
        "testq %%rax, %%rax\n\t"
        "jnz 1f\n\t"
        "xorl %%ebp, %%ebp\n\t"
        "andq $-16, %%rsp\n\t"
        "movq %%r13, %%rdi\n\t"
        "callq *%%r12\n\t"
        "movl %%eax, %%edi\n\t"
        "movl $231, %%eax\n\t"
        "syscall\n\t"
        "hlt\n\t"
        "1:\n\t"
        : "=a"(ret)
        : "0"(kSysClone3), "D"(&ca), "S"(sizeof ca), "r"(fn), "r"(arg)
        : "rcx", "r11", "memory");
    return ret;
#else
    (void)cgroup_fd;
    const int pid = ::clone(&veltrane_script_child, static_cast<char*>(stack) + kChildStack,
                            CLONE_VM | CLONE_VFORK | CLONE_PIDFD | SIGCHLD, args, pidfd);
    return pid < 0 ? -errno : pid;
#endif
}

// A descriptor at 3 or above (so the child's dup3 onto 0-2 never meets its own sources).
Fd high_fd(Fd fd) {
    if (fd.get() > 2) return fd;
    Fd moved(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3));
    return moved;
}

tl::expected<std::pair<Fd, Fd>, int> make_pipe() {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return tl::unexpected(errno);
    Fd r = high_fd(Fd(p[0]));
    Fd w = high_fd(Fd(p[1]));
    if (!r || !w) return tl::unexpected(EMFILE);
    return std::make_pair(std::move(r), std::move(w));
}

}  // namespace

Fd& Fd::operator=(Fd&& o) noexcept {
    if (this != &o) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = o.release();
    }
    return *this;
}

Fd::~Fd() {
    if (fd_ >= 0) ::close(fd_);
}

std::string resolve_interpreter_path(const types::ExecutionPolicy& policy,
                                     const types::ExecSpec& spec) {
    return policy.shells.get(spec.shell).path;
}

tl::expected<std::vector<gid_t>, Error> resolve_supplementary_groups(const char* user,
                                                                     gid_t primary_gid) {
    int n = 32;
    for (int attempt = 0; attempt < 16; ++attempt) {
        std::vector<gid_t> groups(static_cast<std::size_t>(n));
        int count = n;
        errno = 0;
        if (::getgrouplist(user, primary_gid, groups.data(), &count) >= 0) {
            groups.resize(static_cast<std::size_t>(count));
            return groups;
        }
        if (count <= n) {
            if (errno != 0)
                return tl::unexpected(
                    spawn_error("getgrouplist: " + rmm_base::io_error_text(errno)));
            count = n * 2;
        }
        n = count;
    }
    return tl::unexpected(spawn_error("getgrouplist: " + rmm_base::io_error_text(ERANGE)));
}

std::map<std::string, std::string> build_env(const types::ExecutionPolicy& policy,
                                             const types::ExecSpec& spec, std::string_view home,
                                             std::string_view interpreter) {
    const std::string shell =
        rmm_base::text::is_utf8(interpreter) ? std::string(interpreter) : std::string("/bin/sh");
    const std::pair<const char*, std::string> builtins[] = {
        {"PATH", "/usr/bin:/bin"},   {"LANG", "C.UTF-8"},        {"LC_ALL", "C.UTF-8"},
        {"HOME", std::string(home)}, {"USER", spec.target_user}, {"SHELL", shell},
    };
    std::map<std::string, std::string> env;
    for (const auto& [name, value] : builtins) {
        for (const auto& w : policy.env_whitelist) {
            if (w == name) {
                env[name] = value;
                break;
            }
        }
    }
    for (const auto& [name, value] : spec.env) env[name] = value;
    return env;
}

tl::expected<Launched, Error> spawn(const types::ExecutionPolicy& policy,
                                    const types::ExecSpec& spec, const cgroup::Scope& scope,
                                    const std::string& interpreter) {
    // 1-3: the account.
    if (spec.target_user.find('\0') != std::string::npos)
        return tl::unexpected(spawn_error("cstring: nul byte found in provided data at position: " +
                                          std::to_string(spec.target_user.find('\0'))));
    struct passwd pw {};
    struct passwd* found = nullptr;
    std::vector<char> buf(16384);
    for (;;) {
        const int rc = ::getpwnam_r(spec.target_user.c_str(), &pw, buf.data(), buf.size(), &found);
        if (rc == ERANGE && buf.size() < (1U << 20)) {
            buf.resize(buf.size() * 2);
            continue;
        }
        if (rc != 0) return tl::unexpected(spawn_error("getpwnam: " + rmm_base::io_error_text(rc)));
        break;
    }
    if (found == nullptr)
        return tl::unexpected(spawn_error("target_user " + spec.target_user + " not found"));
    const std::string home_dir = pw.pw_dir ? pw.pw_dir : "";
    const std::string home = rmm_base::text::is_utf8(home_dir) ? home_dir : std::string("/tmp");
    auto groups = resolve_supplementary_groups(spec.target_user.c_str(), pw.pw_gid);
    if (!groups) return tl::unexpected(groups.error());

    // 5-6: environment and command line.
    const auto env = build_env(policy, spec, home, interpreter);
    std::vector<std::string> env_entries;
    env_entries.reserve(env.size());
    for (const auto& [k, v] : env) env_entries.push_back(k + "=" + v);
    if (interpreter.find('\0') != std::string::npos)
        return tl::unexpected(spawn_error(rmm_base::io_error_text(EINVAL)));
    for (const auto& e : env_entries)
        if (e.find('\0') != std::string::npos)
            return tl::unexpected(spawn_error(rmm_base::io_error_text(EINVAL)));

    std::vector<std::string> args{interpreter};
    Fd memfd;
    if (spec.shell == types::ShellKind::Pwsh) {
        args.push_back("-c");
        args.push_back(spec.body);
    } else {
        memfd = Fd(::memfd_create("veltrane-script", MFD_CLOEXEC | MFD_ALLOW_SEALING));
        if (!memfd) return tl::unexpected(spawn_error("memfd: " + rmm_base::io_error_text(errno)));
        memfd = high_fd(std::move(memfd));
        std::string_view rest = spec.body;
        while (!rest.empty()) {
            const ssize_t n = ::write(memfd.get(), rest.data(), rest.size());
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0)
                return tl::unexpected(spawn_error("memfd: " + rmm_base::io_error_text(errno)));
            rest.remove_prefix(static_cast<std::size_t>(n));
        }
        if (::fcntl(memfd.get(), F_ADD_SEALS,
                    F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0)
            return tl::unexpected(spawn_error("memfd: " + rmm_base::io_error_text(errno)));
        args.push_back("/proc/self/fd/" + std::to_string(memfd.get()));
    }
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : env_entries) envp.push_back(e.data());
    envp.push_back(nullptr);

    // 7: the group. A cgroup2 scope takes the child at clone time; any other scope has
    // the child write its own pid before it runs anything (a failed write is fatal).
    Fd procs(::open(scope.procs_path().c_str(), O_WRONLY | O_CLOEXEC));
    if (!procs)
        return tl::unexpected(spawn_error("open cgroup.procs: " + rmm_base::io_error_text(errno)));
    procs = high_fd(std::move(procs));
    Fd cgroup_dir;
    if (cgroup::is_cgroup2_dir(scope.dir()))
        cgroup_dir = Fd(::open(scope.dir().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));

    auto out = make_pipe();
    auto err = make_pipe();
    auto status = make_pipe();
    if (!out || !err || !status)
        return tl::unexpected(spawn_error(rmm_base::io_error_text(!out   ? out.error()
                                                                  : !err ? err.error()
                                                                         : status.error())));
    Fd devnull = high_fd(Fd(::open("/dev/null", O_RDONLY | O_CLOEXEC)));
    if (!devnull) return tl::unexpected(spawn_error(rmm_base::io_error_text(errno)));

    ChildArgs ca;
    ca.path = interpreter.c_str();
    ca.argv = argv.data();
    ca.envp = envp.data();
    ca.cwd = home.c_str();
    ca.stdin_fd = devnull.get();
    ca.stdout_fd = out->second.get();
    ca.stderr_fd = err->second.get();
    ca.err_fd = status->second.get();
    ca.procs_fd = cgroup_dir ? -1 : procs.get();
    ca.memfd = memfd.get();
    ca.groups = groups->data();
    ca.ngroups = groups->size();
    ca.uid = pw.pw_uid;
    ca.gid = pw.pw_gid;

    void* stack = ::mmap(nullptr, kChildStack, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (stack == MAP_FAILED) return tl::unexpected(spawn_error(rmm_base::io_error_text(errno)));
    sigset_t all, old;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &old);
    int pidfd_raw = -1;
    long pid = start_child(&ca, cgroup_dir ? cgroup_dir.get() : -1, &pidfd_raw, stack);
    if (pid == -EBUSY || pid == -EOPNOTSUPP || pid == -EINVAL) {
        // The group refused the child at clone time: place it from inside instead.
        if (cgroup_dir) {
            ca.procs_fd = procs.get();
            pid = start_child(&ca, -1, &pidfd_raw, stack);
        }
    }
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    ::munmap(stack, kChildStack);
    if (pid < 0)
        return tl::unexpected(spawn_error(rmm_base::io_error_text(static_cast<int>(-pid))));

    Launched l;
    l.pid = static_cast<pid_t>(pid);
    l.pidfd = Fd(pidfd_raw);
    // The child has exec'd or ended: its copy of the status pipe is closed either way.
    status->second = Fd();
    int child_errno = 0;
    ssize_t got;
    do {
        got = ::read(status->first.get(), &child_errno, sizeof child_errno);
    } while (got < 0 && errno == EINTR);
    if (got == static_cast<ssize_t>(sizeof child_errno)) {
        siginfo_t info{};
        ::waitid(P_PIDFD, static_cast<id_t>(l.pidfd.get()), &info, WEXITED);
        return tl::unexpected(spawn_error(rmm_base::io_error_text(child_errno)));
    }
    (void)scope.add_pid(static_cast<std::uint32_t>(l.pid));
    l.stdout_fd = std::move(out->first);
    l.stderr_fd = std::move(err->first);
    return l;
}

}  // namespace rmm_base::sandbox::spawn
