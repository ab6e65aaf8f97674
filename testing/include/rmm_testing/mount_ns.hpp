// Runs a program in a private mount namespace where the product's fixed directories
// (/etc/opt/veltrane, /var/opt/veltrane, /opt/veltrane, /var/lib/veltrane-agent) are
// fresh tmpfs mounts, and /etc, /run and root's home are private (private_host_state_commands), so
// end-to-end tests never touch the host's files. Needs root.
//
//   rmm_testing::MountNsProcess p({.program = VAS_BINARY, .args = {"daemon"}});
//   p.stage_file("/etc/opt/veltrane/agent-server/identity.json", "{...}");
//   ASSERT_TRUE(p.start());
//   ...
//   p.signal(SIGTERM);
//   auto status = p.wait_for_exit(std::chrono::seconds(30));
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace rmm_testing {

// `s` single-quoted for /bin/sh (for the setup commands).
std::string sh_quote(const std::string& s);

// The directories laid over with tmpfs, in mount order.
const std::vector<std::string>& product_roots();

// Nothing when private mount and network namespaces can be made here (tried once per
// process: root, `unshare`, a root directory whose propagation can change); otherwise one
// line naming what is missing, for example "cannot make a private mount namespace: the root
// is not a mount point (a chroot?)".
std::optional<std::string> mount_ns_unavailable();

// The line `mount_ns_unavailable` gives for a failed unshare(CLONE_NEWNS) or a failed change
// of the root's propagation with `err` (an errno value), for tests that make the namespace
// in-process: what is missing, never just the errno text.
std::string mount_ns_failure_reason(int err);

// Whether this process's root directory is a mount point (it is not in a plain chroot, where
// a private mount namespace cannot be made).
bool root_is_mount_point();

// Nothing when `pid` has this process's root directory (same device and inode of
// /proc/<pid>/root and /proc/self/root), so that entering its mount namespace with its root
// stays inside the tree this test runs in; otherwise why not (another root: entering would
// leave a chroot; or the process is gone).
std::optional<std::string> root_differs(pid_t pid);

// The command line that runs `program` (with its arguments) in the mount namespace of `pid`,
// with its root and working directory (`nsenter -m -r -w`). Throws std::runtime_error with
// the reason when `pid`'s root is not this process's root (see `root_differs`): an entry that
// would leave a chroot is refused, never made.
std::vector<std::string> enter_mount_ns_argv(pid_t pid, const std::vector<std::string>& program);

// The source checkout and the build directory of this kit (the directories a test must never
// hide: a test program and the binaries it runs live there).
const std::vector<std::string>& checkout_dirs();

// In this process's own mount namespace: lays a fresh tmpfs (mount `options`) over `dir` and
// binds the checkout and the build directory back in where they lie under it. 0 on success,
// otherwise -1 with errno set, as mount(2).
int mount_fresh_tmpfs(const std::string& dir, const std::string& options = "mode=0755");

// In this process's own mount namespace: lays a writable overlay over the existing directory
// `dir` whose upper layer lies on a fresh tmpfs mounted at `layers` (made if missing), so that
// what is written under `dir` from then on stays in memory and the files below stay as they
// were. Unmount `dir`, then `layers`, before removing `layers`. 0 on success, otherwise -1
// with errno set, as mount(2).
int mount_writable_overlay(const std::string& dir, const std::string& layers);

// Shell commands (for `MountNsOptions::setup` or `AgentWorldOptions::setup`) that lay a fresh
// tmpfs (mount `options`) over the existing directory `dir`, with the checkout and the build
// directory bound back in where they lie under it, so that a clone kept under /root or /home
// stays reachable. A directory that does not exist is left alone (nothing is created on the
// host).
std::vector<std::string> fresh_tmpfs_commands(const std::string& dir,
                                              const std::string& options = "mode=0755");

// Shell commands that, in a private mount namespace, keep what programs write to /etc, /run
// and root's home (a staged hosts file or trust bundle, lock files of the firewall front
// ends, libmount's utab, rpm's database under ~/.rpmdb) off the host: /etc and /run become
// overlays of the host's whose upper layers are on tmpfs (the files and directories mounted
// inside the host's /etc, as a container's hosts and resolv.conf are, copied or overlaid in
// their place; the sockets of /run bound back in, so that the system bus and the service
// manager still answer), and /root a fresh tmpfs with the checkout and the build directory
// bound back in. A namespace made inside one that has them keeps them as they are. Every
// MountNsProcess runs them first; the tests' launcher runs them for every test.
std::vector<std::string> private_host_state_commands();

// Nothing when the name "localhost" resolves to a loopback address here (tests with
// certificates for that name need it); otherwise one line saying it does not.
std::optional<std::string> localhost_unresolvable();

// For a test binary whose tests all need a private mount namespace of their own: as root,
// and where such a namespace can be made, re-executes the binary under `unshare -m` with
// `marker_var` set (call it before any thread exists, e.g. from a namespace-scope
// initialiser). Returns in the re-executed process, or where it cannot re-execute; then
// `marker_var` tells which (set: inside the private namespace).
void reexec_in_private_mount_ns(const char* marker_var);

#define RMM_SKIP_WITHOUT_LOCALHOST()                                  \
    if (auto rmm_lh_why_ = ::rmm_testing::localhost_unresolvable()) { \
        GTEST_SKIP() << *rmm_lh_why_;                                 \
    }

// Skips the calling test, with the reason, where namespaces cannot be made.
#define RMM_SKIP_WITHOUT_NAMESPACES()                               \
    if (auto rmm_ns_why_ = ::rmm_testing::mount_ns_unavailable()) { \
        GTEST_SKIP() << *rmm_ns_why_;                               \
    }

struct MountNsOptions {
    std::string program;
    std::vector<std::string> args;
    // The child's whole environment ("KEY=VALUE"); empty means a minimal PATH only.
    std::vector<std::string> env;
    // Shell commands run inside the namespace after the mounts and staging, before the
    // program starts (for example to make a directory read-only). They may call the shell
    // function `refuse_host_path PATH`: it fails, naming the mount on standard error, when
    // PATH (its links resolved) lies on a mount the namespace shares with the host, that is
    // on none of the kit's private /etc, /run and root's home and on no tmpfs or overlay made
    // in the namespace.
    std::vector<std::string> setup;
    // Absolute directories (for example /etc or /var/lib/dpkg) laid over with an overlay
    // whose upper layer is on tmpfs: programs inside may write there, the host is untouched.
    // Mounted before the product roots. One that does not exist is made inside an overlay of
    // its nearest existing parent, never on the host.
    std::vector<std::string> overlays;
    // Keeps the namespace alive after the program ends (a holder process, which also ends
    // with the test process), so that `restart` can run the program again in it and its
    // files stay readable through `root_path`.
    bool keep_namespace = false;
};

// What a shell command run inside the namespace printed, and its exit status.
struct NsCommandResult {
    int exit_code = -1;
    std::string output;  // standard output and standard error together
};

class MountNsProcess {
  public:
    explicit MountNsProcess(MountNsOptions options);
    // When still running: SIGKILL to the program's process group (the program and what it
    // started there), then reaped; then every process left in the namespace (the holder, what
    // was started in a process group or session of its own, even while the program ended) is
    // killed, round after round until none is left. Removes the work directory.
    ~MountNsProcess();
    MountNsProcess(const MountNsProcess&) = delete;
    MountNsProcess& operator=(const MountNsProcess&) = delete;

    // A file placed in the namespace before start; `path` must lie under a product root.
    void stage_file(const std::string& path, const std::string& content, mode_t mode = 0644);

    // Starts the program (stdout and stderr go to files of the work directory).
    bool start();
    // Replaces the setup commands; before `start` only.
    void set_setup(std::vector<std::string> setup);

    // With `keep_namespace`, after the program has ended: runs it again (with `args`, or the
    // same arguments when empty) inside the same namespace, its files as they were. The
    // earlier run's output moves to stdout.1 / stderr.1 of the work directory.
    bool restart(const std::vector<std::string>& args = {});
    // With `keep_namespace`: runs `/bin/sh -c command` inside the namespace and waits.
    NsCommandResult run_inside(const std::string& command) const;
    // `path` inside the namespace as this process reaches it (/proc/<pid>/root/...), through
    // the holder when the namespace is kept, else through the program.
    std::filesystem::path root_path(const std::string& path) const;
    pid_t pid() const noexcept { return pid_; }
    bool signal(int sig) const;
    // Waits for the exit; the exit code (128 + signal when killed), or none on timeout.
    std::optional<int> wait_for_exit(std::chrono::milliseconds timeout);
    bool running();
    // True once the program has ended (it is not reaped: `wait_for_exit` still reports it).
    bool has_exited() const;
    // "exited with status N" / "killed by signal N", or empty while it runs.
    std::string exit_text() const;

    // Waits until the program has a handler installed for `sig` (SigCgt of /proc/PID/status).
    bool wait_for_signal_caught(int sig, std::chrono::milliseconds timeout) const;

    std::string stdout_text() const;
    std::string stderr_text() const;
    // Waits until standard output contains `needle`; false on timeout.
    bool wait_for_stdout(const std::string& needle, std::chrono::milliseconds timeout) const;

    const std::filesystem::path& work_dir() const noexcept { return work_; }

  private:
    MountNsOptions options_;
    std::filesystem::path work_;
    pid_t holder_pid() const;
    bool spawn(const std::vector<std::string>& argv);

    pid_t pid_ = -1;
    std::optional<int> exit_;
    mutable pid_t holder_ = -1;
};

}  // namespace rmm_testing
