// Runs one test program in a private mount namespace whose /etc, /run and root's home are its
// own (rmm_testing::private_host_state_commands), so that what the test and its tools write
// there (a staged hosts file or trust bundle, the firewall front ends' lock files, libmount's
// utab, rpm's database under ~/.rpmdb) never reaches the host. CTest runs every test program
// of the suite through it. Where such a namespace cannot be made (not root, a plain chroot, a
// container without the capability) the program runs as it is, and the tests that need
// namespaces skip, saying why.
//
// The launcher itself stays in the host's namespace and takes the fingerprint of the host's
// /etc (every entry's type, mode, owner, size, inode and change times) before and after the
// program: where it differs, the changed paths are named on standard error and the test
// fails, whether the namespace could not be made or a test reached the host's files past it.
// (Another program changing /etc while the test runs is reported the same way.)
//
// The launcher stays the parent of the program as a child subreaper: whatever the test leaves
// running when the program ends (a daemon orphaned by its tracer, a helper whose parent was
// killed) comes back to it. Each such process is named with its command line on standard
// error and killed, and the test fails, so that no run leaves processes on the machine.
//
//   veltrane-test-launcher <program> [arguments...]
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <rmm_testing/mount_ns.hpp>

namespace {

pid_t g_child = -1;

void forward(int sig) {
    if (g_child > 0) ::kill(g_child, sig);
}

// The argument vector that runs the program: through unshare where a private mount namespace
// can be made, else the program itself.
std::vector<std::string> command_for(int argc, char** argv) {
    std::vector<std::string> args;
    if (!rmm_testing::mount_ns_unavailable()) {
        std::string script = "set -e\n";
        for (const auto& cmd : rmm_testing::private_host_state_commands()) script += cmd + "\n";
        script += "exec \"$@\"\n";
        args = {"/usr/bin/unshare", "-m", "--propagation", "private", "--",
                "/bin/sh",          "-c", script,          "sh"};
    }
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    return args;
}

// The whole of a small /proc file, or empty when it cannot be read (the process may end
// between the open and the read).
std::string read_proc_file(const std::string& path) {
    std::string text;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return text;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buf, static_cast<std::size_t>(n));
        if (text.size() > 65536) break;
    }
    ::close(fd);
    return text;
}

struct Proc {
    pid_t ppid = 0;
    char state = '?';
};

// Every process of the machine (as this process sees /proc) with its parent and state.
std::map<pid_t, Proc> processes() {
    std::map<pid_t, Proc> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = e.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string text = read_proc_file((e.path() / "stat").string());
        // "pid (comm) state ppid ...": the name may hold anything, so parse after its last ')'.
        const auto close = text.rfind(')');
        if (close == std::string::npos || close + 4 > text.size()) continue;
        Proc p;
        p.state = text[close + 2];
        p.ppid = static_cast<pid_t>(std::atol(text.c_str() + close + 4));
        out[static_cast<pid_t>(std::stol(name))] = p;
    }
    return out;
}

// The living (not zombie) descendants of this process.
std::vector<pid_t> living_descendants() {
    const auto all = processes();
    std::vector<pid_t> found;
    std::vector<pid_t> parents = {::getpid()};
    while (!parents.empty()) {
        const pid_t parent = parents.back();
        parents.pop_back();
        for (const auto& [pid, p] : all) {
            if (p.ppid != parent) continue;
            parents.push_back(pid);
            if (p.state != 'Z') found.push_back(pid);
        }
    }
    return found;
}

std::string command_line(pid_t pid) {
    std::string text = read_proc_file("/proc/" + std::to_string(pid) + "/cmdline");
    while (!text.empty() && text.back() == '\0') text.pop_back();
    for (char& c : text) {
        if (c == '\0') c = ' ';
    }
    if (text.empty()) {
        text = read_proc_file("/proc/" + std::to_string(pid) + "/comm");
        while (!text.empty() && text.back() == '\n') text.pop_back();
        text = "[" + text + "]";
    }
    return text;
}

void reap_all() {
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
}

// Ends what the test left running; how many processes that was.
std::size_t end_leftovers(const std::string& test) {
    // A process the test has just ended may still be on its way out: a short grace first.
    auto left = living_descendants();
    for (int i = 0; i < 40 && !left.empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        reap_all();
        left = living_descendants();
    }
    std::set<pid_t> reported;
    for (int round = 0; round < 20 && !left.empty(); ++round) {
        for (const pid_t pid : left) {
            if (reported.insert(pid).second)
                std::fprintf(stderr, "veltrane-test-launcher: %s left process %d running: %s\n",
                             test.c_str(), static_cast<int>(pid), command_line(pid).c_str());
            ::kill(pid, SIGKILL);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        reap_all();
        left = living_descendants();
    }
    // Wait for the killed ones, so that none outlives the launcher.
    for (int i = 0; i < 250 && !living_descendants().empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        reap_all();
    }
    reap_all();
    return reported.size();
}

// What the host's /etc holds, entry by entry, as far as a change to a file shows: a write
// moves the modification and change times, a removal or creation those of the directory.
using Fingerprint = std::map<std::string, std::tuple<mode_t, uid_t, gid_t, off_t, ino_t, long long,
                                                     long long, long long, long long>>;

Fingerprint fingerprint(const std::string& dir) {
    Fingerprint out;
    std::vector<std::string> dirs = {dir};
    while (!dirs.empty()) {
        const std::string path = dirs.back();
        dirs.pop_back();
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) continue;
        out[path] = {st.st_mode,         st.st_uid,         st.st_gid,
                     st.st_size,         st.st_ino,         st.st_mtim.tv_sec,
                     st.st_mtim.tv_nsec, st.st_ctim.tv_sec, st.st_ctim.tv_nsec};
        if (!S_ISDIR(st.st_mode)) continue;
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(path, ec)) {
            const std::string child = e.path().string();
            struct stat cs {};
            if (::lstat(child.c_str(), &cs) != 0) continue;
            if (S_ISDIR(cs.st_mode)) {
                dirs.push_back(child);
                continue;
            }
            out[child] = {cs.st_mode,         cs.st_uid,         cs.st_gid,
                          cs.st_size,         cs.st_ino,         cs.st_mtim.tv_sec,
                          cs.st_mtim.tv_nsec, cs.st_ctim.tv_sec, cs.st_ctim.tv_nsec};
        }
    }
    return out;
}

// The paths whose entries differ between two fingerprints (made, removed or changed).
std::vector<std::string> changed_paths(const Fingerprint& before, const Fingerprint& after) {
    std::vector<std::string> out;
    for (const auto& [path, entry] : before) {
        const auto it = after.find(path);
        if (it == after.end() || it->second != entry) out.push_back(path);
    }
    for (const auto& [path, entry] : after) {
        if (!before.contains(path)) out.push_back(path);
    }
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: veltrane-test-launcher <program> [arguments...]\n");
        return 2;
    }
    const std::vector<std::string> args = command_for(argc, argv);
    const Fingerprint host_etc = fingerprint("/etc");
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) ::signal(sig, forward);

    const pid_t parent = ::getpid();
    g_child = ::fork();
    if (g_child < 0) {
        std::perror("veltrane-test-launcher: fork");
        return 127;
    }
    if (g_child == 0) {
        // The test dies with the launcher (a CTest time-out kills the launcher).
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) ::_exit(127);
        for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) ::signal(sig, SIG_DFL);
        std::vector<char*> cargv;
        for (const auto& a : args) cargv.push_back(const_cast<char*>(a.c_str()));
        cargv.push_back(nullptr);
        ::execvp(cargv[0], cargv.data());
        std::fprintf(stderr, "veltrane-test-launcher: %s: ", cargv[0]);
        std::perror("");
        ::_exit(127);
    }

    // As every subreaper must, reap whatever is reparented here while the test runs: a
    // process the test kills after its parent is gone must not stay a zombie (to the test it
    // would still exist).
    int status = 0;
    for (;;) {
        int st = 0;
        const pid_t got = ::waitpid(-1, &st, 0);
        if (got == g_child) {
            status = st;
            break;
        }
        if (got < 0 && errno != EINTR) {
            std::perror("veltrane-test-launcher: waitpid");
            return 127;
        }
    }
    g_child = -1;
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);

    const std::string test = std::filesystem::path(argv[1]).filename().string();
    int result = code;
    if (const std::size_t left = end_leftovers(test); left > 0) {
        std::fprintf(stderr,
                     "veltrane-test-launcher: %s left %zu process(es) running; they were "
                     "killed, and the test fails\n",
                     test.c_str(), left);
        result = code != 0 ? code : 1;
    }
    if (const auto changed = changed_paths(host_etc, fingerprint("/etc")); !changed.empty()) {
        std::string named;
        for (std::size_t i = 0; i < changed.size() && i < 20; ++i) named += " " + changed[i];
        if (changed.size() > 20) named += " ...";
        std::fprintf(stderr,
                     "veltrane-test-launcher: the host's /etc changed while %s ran (%zu "
                     "path(s):%s); the test fails (if another program wrote there meanwhile, "
                     "a package install say, run it again)\n",
                     test.c_str(), changed.size(), named.c_str());
        result = result != 0 ? result : 1;
    }
    return result;
}
