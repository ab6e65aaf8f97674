#include "rmm_testing/mount_ns.hpp"
#include "rmm_testing/processes.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <tuple>
#include <utility>

namespace rmm_testing {
namespace {

namespace fs = std::filesystem;

std::string read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace

std::string sh_quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

const std::vector<std::string>& product_roots() {
    static const std::vector<std::string> roots = {"/etc/opt/veltrane", "/var/opt/veltrane",
                                                   "/opt/veltrane", "/var/lib/veltrane-agent"};
    return roots;
}

bool root_is_mount_point() {
    // Mount points are listed relative to this process's root; in a plain chroot the mount
    // that holds the root lies outside it and no line names "/".
    std::ifstream in("/proc/self/mountinfo");
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string id, parent, devno, root, mount_point;
        if (fields >> id >> parent >> devno >> root >> mount_point && mount_point == "/")
            return true;
    }
    return false;
}

std::string mount_ns_failure_reason(int err) {
    const std::string head = "cannot make a private mount namespace: ";
    if (::geteuid() != 0) return head + "not running as root";
    if (!root_is_mount_point()) return head + "the root is not a mount point (a chroot?)";
    if (err == EPERM) return head + "not permitted (a container without the capability to mount?)";
    return head + std::strerror(err);
}

std::optional<std::string> mount_ns_unavailable() {
    static const std::optional<std::string> answer = []() -> std::optional<std::string> {
        const std::string head = "cannot make private mount and network namespaces: ";
        if (::geteuid() != 0) return head + "not running as root";
        if (::access("/usr/bin/unshare", X_OK) != 0) return head + "/usr/bin/unshare is missing";
        if (!root_is_mount_point())
            return std::string(
                "cannot make a private mount namespace: the root is not a mount point (a "
                "chroot?)");
        FILE* f = ::popen(
            "/usr/bin/unshare -m -n --propagation private -- /bin/true </dev/null 2>&1", "r");
        if (f == nullptr) return head + "cannot run /usr/bin/unshare";
        std::string out;
        char buf[512];
        std::size_t n = 0;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
        const int st = ::pclose(f);
        if (st == 0) return std::nullopt;
        while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
        if (out.empty()) out = "unshare failed with status " + std::to_string(st);
        if (out.find("Operation not permitted") != std::string::npos)
            return head + "not permitted (a container without the capability to mount?): " + out;
        return head + out;
    }();
    return answer;
}

std::optional<std::string> root_differs(pid_t pid) {
    const std::string theirs = "/proc/" + std::to_string(pid) + "/root";
    struct stat a {};
    struct stat b {};
    if (::stat(theirs.c_str(), &a) != 0)
        return "cannot read the root of process " + std::to_string(pid) + ": " +
               std::strerror(errno);
    if (::stat("/proc/self/root", &b) != 0)
        return std::string("cannot read this process's root: ") + std::strerror(errno);
    if (a.st_dev != b.st_dev || a.st_ino != b.st_ino)
        return "process " + std::to_string(pid) +
               " has another root directory: entering its mount namespace would leave the tree "
               "this test runs in (a chroot?)";
    return std::nullopt;
}

std::vector<std::string> enter_mount_ns_argv(pid_t pid, const std::vector<std::string>& program) {
    if (auto why = root_differs(pid)) throw std::runtime_error(*why);
    // -r and -w: the target's root and working directory; entering a mount namespace alone
    // would set the root to that namespace's root, outside any chroot.
    std::vector<std::string> argv = {
        "/usr/bin/nsenter", "-t", std::to_string(pid), "-m", "-r", "-w", "--"};
    argv.insert(argv.end(), program.begin(), program.end());
    return argv;
}

const std::vector<std::string>& checkout_dirs() {
    static const std::vector<std::string> dirs = [] {
        std::vector<std::string> out;
        for (const fs::path& p :
             {fs::path(RMM_TESTING_DIR).parent_path(), fs::path(RMM_BUILD_DIR)}) {
            std::error_code ec;
            const fs::path canonical = fs::weakly_canonical(p, ec);
            out.push_back((ec ? p : canonical).lexically_normal().string());
        }
        return out;
    }();
    return dirs;
}

namespace {

// The checkout directories that lie below `base`, none of them below another.
std::vector<std::string> checkout_dirs_under(const std::string& base) {
    std::vector<std::string> keep;
    for (const auto& d : checkout_dirs()) {
        if (d.rfind(base + "/", 0) != 0 && !(base == "/" && d != "/")) continue;
        bool covered = false;
        for (const auto& k : keep) covered = covered || d == k || d.rfind(k + "/", 0) == 0;
        if (!covered) keep.push_back(d);
    }
    return keep;
}

}  // namespace

int mount_fresh_tmpfs(const std::string& dir, const std::string& options) {
    const std::string base = fs::path(dir).lexically_normal().string();
    std::vector<std::pair<std::string, int>> keep;
    for (const auto& d : checkout_dirs_under(base)) {
        const int fd = ::open(d.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (fd >= 0) keep.emplace_back(d, fd);
    }
    int err = ::mount("tmpfs", base.c_str(), "tmpfs", 0, options.c_str()) == 0 ? 0 : errno;
    for (const auto& [d, fd] : keep) {
        if (err == 0) {
            std::error_code ec;
            fs::create_directories(d, ec);
            const std::string from = "/proc/self/fd/" + std::to_string(fd);
            if (::mount(from.c_str(), d.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0)
                err = errno;
        }
        ::close(fd);
    }
    errno = err;
    return err == 0 ? 0 : -1;
}

int mount_writable_overlay(const std::string& dir, const std::string& layers) {
    std::error_code ec;
    fs::create_directories(layers, ec);
    if (ec) {
        errno = ec.value();
        return -1;
    }
    if (::mount("tmpfs", layers.c_str(), "tmpfs", 0, "mode=0700") != 0) return -1;
    const fs::path upper = fs::path(layers) / "upper";
    const fs::path work = fs::path(layers) / "work";
    if (!fs::create_directories(upper, ec) || !fs::create_directories(work, ec)) {
        errno = ec ? ec.value() : EEXIST;
        ::umount2(layers.c_str(), MNT_DETACH);
        return -1;
    }
    const std::string options =
        "lowerdir=" + dir + ",upperdir=" + upper.string() + ",workdir=" + work.string();
    if (::mount("overlay", dir.c_str(), "overlay", 0, options.c_str()) == 0) return 0;
    const int err = errno;
    ::umount2(layers.c_str(), MNT_DETACH);
    errno = err;
    return -1;
}

namespace {

// The mount of a private root's home and of a private /run, by the source name they carry in
// /proc/self/mountinfo (a namespace made inside one that has them keeps them).
constexpr const char* kPrivateHomeSource = "rmm-private-home";
constexpr const char* kPrivateRunSource = "rmm-private-run";
constexpr const char* kPrivateEtcSource = "rmm-private-etc";

// A shell condition: the last mount made on `dir` in this namespace is of type `type` from
// `source`.
std::string mounted_from(const std::string& dir, const std::string& type,
                         const std::string& source) {
    return "awk " +
           sh_quote("$5 == \"" + dir + "\" { top = $0 } END { exit index(top, \" - " + type + " " +
                    source + " \") == 0 }") +
           " /proc/self/mountinfo";
}

// `fresh_tmpfs_commands` with the tmpfs's source name.
std::string fresh_tmpfs_command(const std::string& dir, const std::string& options,
                                const std::string& source) {
    const std::string base = fs::path(dir).lexically_normal().string();
    const std::vector<std::string> keep = checkout_dirs_under(base);
    // Each kept directory stays open on a descriptor across the mount and is bound back from
    // it (its path is hidden by then; -c: no path canonicalisation by mount).
    std::ostringstream cmd;
    cmd << "if [ -d " << sh_quote(base) << " ]; then ";
    for (std::size_t i = 0; i < keep.size(); ++i)
        cmd << "exec " << (7 + i) << "<" << sh_quote(keep[i]) << "; ";
    cmd << "mount -t tmpfs -o " << sh_quote(options) << " " << sh_quote(source) << " "
        << sh_quote(base) << "; ";
    for (std::size_t i = 0; i < keep.size(); ++i) {
        cmd << "mkdir -p " << sh_quote(keep[i]) << "; mount -c --rbind /proc/self/fd/" << (7 + i)
            << " " << sh_quote(keep[i]) << "; exec " << (7 + i) << "<&-; ";
    }
    cmd << "fi";
    return cmd.str();
}

}  // namespace

std::vector<std::string> fresh_tmpfs_commands(const std::string& dir, const std::string& options) {
    return {fresh_tmpfs_command(dir, options, "tmpfs")};
}

std::vector<std::string> private_host_state_commands() {
    // /run: an overlay whose lower layer is the /run below (held on a descriptor, as the tmpfs
    // for the upper layer is mounted over it first) and whose upper layer lies on that tmpfs,
    // under the overlay itself. A socket does not answer through an overlay: each one of the
    // /run below (the system bus, the service manager's) is bound back in its place. These
    // mounts write no utab (-n): mount(8) makes /run/mount on the /run it finds otherwise.
    const std::string run =
        "if ! " + mounted_from("/run", "overlay", kPrivateRunSource) +
        "; then exec 9</run; "
        "if mount -n -t tmpfs -o mode=0755 " +
        std::string(kPrivateRunSource) +
        " /run && mkdir /run/.upper /run/.work && mount -n -t overlay -o "
        "lowerdir=/proc/self/fd/9,upperdir=/run/.upper,workdir=/run/.work " +
        kPrivateRunSource +
        " /run; then "
        "(cd /proc/self/fd/9 && find . -xdev -type s -exec sh -c "
        "'for s; do mount -n -c --bind \"/proc/self/fd/9/$s\" \"/run/$s\"; done' sh {} +) || :; "
        "else echo 'cannot make a private /run here (no overlay): programs write to the host /run' "
        ">&2; "
        "if " +
        mounted_from("/run", "tmpfs", kPrivateRunSource) +
        "; then umount -n /run; fi; fi; exec 9<&-; fi";
    // /etc: likewise an overlay of the /etc below (held on descriptor 9) whose upper layer lies
    // on a tmpfs laid over /etc first. What is mounted inside the /etc below (a container's
    // hosts, hostname and resolv.conf, each bound in on its own) does not show through an
    // overlay: each such file is copied into its place, and each such directory gets an
    // overlay of its own whose layers lie on the same tmpfs (held on descriptor 8).
    const std::string etc_src = kPrivateEtcSource;
    const std::string etc =
        "if ! " + mounted_from("/etc", "overlay", etc_src) +
        "; then inner=$(awk '$5 ~ /^\\/etc\\// { print $5 }' /proc/self/mountinfo); "
        "exec 9</etc; "
        "if mount -n -t tmpfs -o mode=0755 " +
        etc_src +
        " /etc && mkdir /etc/.upper /etc/.work && chmod --reference=/proc/self/fd/9 /etc/.upper "
        "&& exec 8</etc && mount -n -t overlay -o "
        "lowerdir=/proc/self/fd/9,upperdir=/etc/.upper,workdir=/etc/.work " +
        etc_src +
        " /etc; then n=0; for m in $inner; do r=${m#/etc/}; n=$((n + 1)); "
        "if [ -d \"/proc/self/fd/9/$r\" ]; then l=/proc/self/fd/8/.inner/$n; "
        "mkdir -p \"$l/upper\" \"$l/work\"; mount -n -t overlay -o "
        "\"lowerdir=/proc/self/fd/9/$r,upperdir=$l/upper,workdir=$l/work\" " +
        etc_src +
        " \"$m\"; "
        "elif [ -f \"/proc/self/fd/9/$r\" ]; then cp -p \"/proc/self/fd/9/$r\" \"$m\"; fi; done; "
        "exec 8<&-; "
        "else exec 8<&-; "
        "echo 'cannot make a private /etc here (no overlay): programs write to the host /etc' >&2; "
        "if " +
        mounted_from("/etc", "tmpfs", etc_src) + "; then umount -n /etc; fi; fi; exec 9<&-; fi";
    // Root's home: a fresh tmpfs (the checkout and the build directory bound back in).
    const std::string home = "if ! " + mounted_from("/root", "tmpfs", kPrivateHomeSource) +
                             "; then " +
                             fresh_tmpfs_command("/root", "mode=0700", kPrivateHomeSource) + "; fi";
    return {run, etc, home};
}

namespace {

// The start of every runner's script: the shell function `refuse_host_path` (see
// MountNsOptions::setup), with the devices of the mounts the namespace had when it was made.
// The mount that holds a path is found as the kernel finds it: from the root, down the
// mounts on each of the path's directories (the top of each stack; mounts hidden below
// another stay out). It is the namespace's own when the kit made it for private host state
// (its source says so), or when it is a tmpfs or an overlay with a device no mount had when
// the namespace was made (so not a bind of the host's).
std::string refuse_host_path_function() {
    const std::string program = R"(
{ n++; id[n] = $1; par[n] = $2; dev[n] = $3; mp[n] = $5; if ($5 == "/") top[$1] = 1
  rest = substr($0, index($0, " - ") + 3); split(rest, f, " "); type[n] = f[1]; src[n] = f[2] }
END {
  for (i = 1; i <= n; i++) if (mp[i] == "/" && !(par[i] in top)) { cur = i; break }
  k = 1; pre[1] = "/"; q = ""; nc = split(t, comp, "/")
  for (c = 1; c <= nc; c++) if (comp[c] != "") { q = q "/" comp[c]; pre[++k] = q }
  for (x = 1; x <= k; x++) {
    do { moved = 0
      for (j = 1; j <= n; j++) if (par[j] == id[cur] && mp[j] == pre[x] && j != cur) {
        cur = j; moved = 1; break } } while (moved) }
  if (src[cur] ~ /^rmm-private-/) exit 0
  if ((type[cur] == "tmpfs" || type[cur] == "overlay") && index(shared, " " dev[cur] " ") == 0)
    exit 0
  printf "refused: %s lies on %s (%s from %s), a mount the host shares\n", p, mp[cur], type[cur], src[cur] > "/dev/stderr"
  exit 1 })";
    return "rmm_shared_devices=\" $(awk '{ printf \"%s \", $3 }' /proc/self/mountinfo)\"\n"
           "refuse_host_path() {\n"
           "  awk -v t=\"$(realpath -m -- \"$1\")\" -v p=\"$1\" -v shared=\"$rmm_shared_devices\" "
           "'" +
           program + "' /proc/self/mountinfo\n}\n";
}

}  // namespace

std::optional<std::string> localhost_unresolvable() {
    static const std::optional<std::string> answer = []() -> std::optional<std::string> {
        addrinfo hints{};
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* res = nullptr;
        const int rc = ::getaddrinfo("localhost", nullptr, &hints, &res);
        if (rc != 0) {
            return std::string("needs the name localhost to resolve (no hosts-file entry here): ") +
                   ::gai_strerror(rc);
        }
        ::freeaddrinfo(res);
        return std::nullopt;
    }();
    return answer;
}

MountNsProcess::MountNsProcess(MountNsOptions options) : options_(std::move(options)) {
    std::random_device rd;
    work_ = fs::temp_directory_path() /
            ("rmm-mountns-" + std::to_string(::getpid()) + "-" + std::to_string(rd()));
    fs::create_directories(work_ / "stage");
}

namespace {

// The mount namespace of `pid` ("mnt:[…]"), empty when it cannot be read.
std::string mount_ns_of(pid_t pid) {
    std::error_code ec;
    auto target = fs::read_symlink("/proc/" + std::to_string(pid) + "/ns/mnt", ec);
    return ec ? std::string() : target.string();
}

// An open descriptor of the mount namespace of `pid` and its name ("mnt:[…]"); -1 and empty
// when it cannot be opened (the process is gone). While the descriptor is open the namespace
// lives on, so its name stays its own: no namespace made meanwhile gets the same number.
std::pair<int, std::string> hold_mount_ns(pid_t pid) {
    const std::string path = "/proc/" + std::to_string(pid) + "/ns/mnt";
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {-1, std::string()};
    std::error_code ec;
    const auto name = fs::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
    if (ec) {
        ::close(fd);
        return {-1, std::string()};
    }
    return {fd, name.string()};
}

// Ends every process in mount namespace `ns` but this one, whatever process group or session
// it joined (a daemon's package-manager run, its firewall detection), round after round until
// a round finds none. A process killed starts nothing more, but a child it was starting when
// the signal came (or one whose start a round's reading of /proc missed) is there for the next
// round, so nothing started while the namespace ends outlives it. Bounded (a process stuck in
// the kernel would otherwise hold the test forever: the tests' launcher names it then).
void end_namespace_members(const std::string& ns) {
    if (ns.empty() || ns == mount_ns_of(::getpid())) return;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
        bool found = false;
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator("/proc", ec)) {
            const std::string name = entry.path().filename().string();
            if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
            const pid_t pid = static_cast<pid_t>(std::stol(name));
            // A process that has left its namespaces on its way out (a zombie) no longer
            // reads as a member: it can start nothing.
            if (pid != ::getpid() && mount_ns_of(pid) == ns) {
                ::kill(pid, SIGKILL);
                found = true;
            }
        }
        if (!found || std::chrono::steady_clock::now() >= give_up) return;
        // The killed ones take a moment to go.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

}  // namespace

MountNsProcess::~MountNsProcess() {
    // The namespace, held open until its last process has gone: the program's while it runs
    // (and has entered it), else the holder's.
    auto [ns_fd, ns] = pid_ > 0 && !exit_ ? hold_mount_ns(pid_) : std::pair{-1, std::string()};
    if (ns == mount_ns_of(::getpid())) {
        if (ns_fd >= 0) ::close(ns_fd);
        ns_fd = -1;
        ns.clear();
    }
    if (ns.empty() && options_.keep_namespace && pid_ > 0) {
        const pid_t holder = holder_pid();
        if (holder > 0) std::tie(ns_fd, ns) = hold_mount_ns(holder);
    }
    if (pid_ > 0 && !exit_) {
        // The program first, with its whole process group (a tracer's tracee would otherwise
        // live on, detached, when the tracer is killed), and reaped: once it is gone it starts
        // nothing more.
        ::kill(-pid_, SIGKILL);
        ::kill(pid_, SIGKILL);
        int st = 0;
        ::waitpid(pid_, &st, 0);
    }
    // Then everything else in its namespace, also what was started while the program ended.
    end_namespace_members(ns);
    if (ns_fd >= 0) ::close(ns_fd);
    std::error_code ec;
    fs::remove_all(work_, ec);
}

void MountNsProcess::stage_file(const std::string& path, const std::string& content, mode_t mode) {
    bool under_root = false;
    for (const auto& root : product_roots()) {
        if (path.rfind(root + "/", 0) == 0) under_root = true;
    }
    if (!under_root) throw std::invalid_argument("staged file outside the product roots: " + path);
    const fs::path target = work_ / "stage" / fs::path(path).relative_path();
    fs::create_directories(target.parent_path());
    std::ofstream(target, std::ios::binary | std::ios::trunc) << content;
    fs::permissions(target, static_cast<fs::perms>(mode));
}

void MountNsProcess::set_setup(std::vector<std::string> setup) {
    options_.setup = std::move(setup);
}

bool MountNsProcess::start() {
    // Inside the namespace: private propagation, a private /run and root's home, a tmpfs for
    // the overlays' upper layers, the overlays, a tmpfs over each product root, the staged
    // files copied in, the setup commands, then the program. A directory that is missing is
    // made inside an overlay of its nearest existing parent, so that the host's tree stays as
    // it was.
    const fs::path layers = work_ / "overlays";
    fs::create_directories(layers);
    std::ostringstream script;
    script << "set -e\n" << refuse_host_path_function();
    for (const auto& cmd : private_host_state_commands()) script << cmd << "\n";
    script << "layers=" << sh_quote(layers.string()) << "\nlayer=0\n"
           << "mount -t tmpfs -o mode=0700 tmpfs \"$layers\"\n"
           << "overlaid=\n"
           << "overlay_dir() {\n"
           << "  layer=$((layer + 1))\n"
           << "  overlaid=\"$overlaid $1\"\n"
           << "  mkdir -p \"$layers/$layer/upper\" \"$layers/$layer/work\"\n"
           << "  mount -t overlay overlay -o "
              "\"lowerdir=$1,upperdir=$layers/$layer/upper,workdir=$layers/$layer/work\" \"$1\"\n"
           << "}\n"
           << "make_dir() {\n"
           << "  [ -d \"$1\" ] && return 0\n"
           << "  parent=$(dirname \"$1\")\n"
           << "  while [ ! -d \"$parent\" ]; do parent=$(dirname \"$parent\"); done\n"
           << "  inside=no\n"
           << "  for o in $overlaid; do case \"$parent/\" in \"$o\"/*) inside=yes ;; esac; done\n"
           << "  if [ \"$parent\" != / ] && [ $inside = no ]; then overlay_dir \"$parent\"; fi\n"
           << "  mkdir -p \"$1\"\n"
           << "}\n";
    for (const auto& dir : options_.overlays) {
        script << "if [ -d " << sh_quote(dir) << " ]; then overlay_dir " << sh_quote(dir)
               << "; else make_dir " << sh_quote(dir) << "; fi\n";
    }
    for (const auto& root : product_roots()) {
        script << "make_dir " << sh_quote(root) << "\n"
               << "mount -t tmpfs -o mode=0755 tmpfs " << sh_quote(root) << "\n";
        const fs::path staged = work_ / "stage" / fs::path(root).relative_path();
        script << "if [ -d " << sh_quote(staged.string()) << " ]; then cp -a "
               << sh_quote(staged.string() + "/.") << " " << sh_quote(root) << "; fi\n";
    }
    if (options_.keep_namespace) {
        // The holder ends with the test process at the latest.
        script << "tail -f /dev/null --pid=" << ::getpid() << " >/dev/null 2>&1 &\n"
               << "echo $! > " << sh_quote((work_ / "holder.pid").string()) << "\n";
    }
    // The checkout and the build directory stay reachable whatever the setup mounts (a tmpfs
    // over /root, /home or /srv where the clone lives): each is held open on a descriptor
    // across the setup commands and bound back from it when a mount has hidden it.
    const auto& keep = checkout_dirs();
    for (std::size_t i = 0; i < keep.size() && i < 2; ++i)
        script << "if [ -d " << sh_quote(keep[i]) << " ]; then exec " << (5 + i) << "<"
               << sh_quote(keep[i]) << "; fi\n";
    for (const auto& cmd : options_.setup) script << cmd << "\n";
    for (std::size_t i = 0; i < keep.size() && i < 2; ++i) {
        const std::string fd = "/proc/self/fd/" + std::to_string(5 + i);
        const std::string dir = sh_quote(keep[i]);
        script << "if [ -e " << fd << " ] && [ \"$(stat -L -c %d:%i " << fd
               << ")\" != \"$(stat -c %d:%i " << dir << " 2>/dev/null)\" ]; then mkdir -p " << dir
               << " && mount -c --rbind " << fd << " " << dir << "; fi\n"
               << "exec " << (5 + i) << "<&-\n";
    }
    // A setup mount over the directory that holds the program would otherwise end in a bare
    // "not found".
    script << "if [ ! -x \"$1\" ]; then echo \"mount namespace: $1 is not reachable after the "
              "setup commands (a mount over the directory that holds it?)\" >&2; exit 127; fi\n"
           << "exec \"$@\"\n";

    std::vector<std::string> argv = {
        "/usr/bin/unshare", "-m", "--propagation", "private", "--",
        "/bin/sh",          "-c", script.str(),    "sh",      options_.program};
    for (const auto& a : options_.args) argv.push_back(a);
    return spawn(argv);
}

bool MountNsProcess::spawn(const std::vector<std::string>& args) {
    std::vector<std::string> argv = args;
    std::vector<std::string> env = options_.env;
    if (env.empty()) env.push_back("PATH=/usr/sbin:/usr/bin:/sbin:/bin");

    const fs::path out = work_ / "stdout";
    const fs::path err = work_ / "stderr";
    exit_.reset();
    pid_ = ::fork();
    if (pid_ < 0) return false;
    if (pid_ == 0) {
        const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        const int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (o < 0 || e < 0 || in < 0) ::_exit(127);
        ::dup2(in, 0);
        ::dup2(o, 1);
        ::dup2(e, 2);
        // The program gets these three only: nothing the test process inherited (from the
        // shell or tool that started the suite) reaches it.
        ::close_range(3, ~0U, 0);
        ::setpgid(0, 0);
        // A killed or timed-out test must not leave the program running.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        std::vector<char*> cargv, cenv;
        for (auto& a : argv) cargv.push_back(a.data());
        cargv.push_back(nullptr);
        for (auto& v : env) cenv.push_back(v.data());
        cenv.push_back(nullptr);
        ::execve(cargv[0], cargv.data(), cenv.data());
        ::_exit(127);
    }
    return true;
}

pid_t MountNsProcess::holder_pid() const {
    if (holder_ > 0 || !options_.keep_namespace) return holder_;
    // Written by the start-up script before the setup commands run.
    for (int i = 0; i < 500 && holder_ <= 0; ++i) {
        std::ifstream in(work_ / "holder.pid");
        pid_t p = -1;
        if (in >> p && p > 0) {
            holder_ = p;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return holder_;
}

bool MountNsProcess::restart(const std::vector<std::string>& args) {
    const pid_t holder = holder_pid();
    if (holder <= 0 || running()) return false;
    std::error_code ec;
    fs::rename(work_ / "stdout", work_ / "stdout.1", ec);
    fs::rename(work_ / "stderr", work_ / "stderr.1", ec);
    std::vector<std::string> program = {options_.program};
    for (const auto& a : args.empty() ? options_.args : args) program.push_back(a);
    try {
        return spawn(enter_mount_ns_argv(holder, program));
    } catch (const std::runtime_error&) {
        return false;
    }
}

NsCommandResult MountNsProcess::run_inside(const std::string& command) const {
    NsCommandResult result;
    const pid_t holder = holder_pid();
    if (holder <= 0) {
        result.output = "the namespace is not kept";
        return result;
    }
    std::string line;
    try {
        for (const auto& a : enter_mount_ns_argv(holder, {"/bin/sh", "-c", command}))
            line += sh_quote(a) + " ";
    } catch (const std::runtime_error& e) {
        result.output = e.what();
        return result;
    }
    line += "2>&1";
    FILE* f = ::popen(line.c_str(), "r");
    if (f == nullptr) return result;
    char buf[4096];
    std::size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) result.output.append(buf, n);
    const int st = ::pclose(f);
    result.exit_code = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return result;
}

fs::path MountNsProcess::root_path(const std::string& path) const {
    const pid_t holder = holder_pid();
    const pid_t p = holder > 0 ? holder : pid_;
    return fs::path("/proc") / std::to_string(p) / "root" / fs::path(path).relative_path();
}

bool MountNsProcess::signal(int sig) const {
    return pid_ > 0 && ::kill(pid_, sig) == 0;
}

std::optional<int> MountNsProcess::wait_for_exit(std::chrono::milliseconds timeout) {
    if (exit_) return exit_;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (pid_ > 0) {
        int st = 0;
        const pid_t r = ::waitpid(pid_, &st, WNOHANG);
        if (r == pid_) {
            exit_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            return exit_;
        }
        if (r < 0 || std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return std::nullopt;
}

bool MountNsProcess::running() {
    return pid_ > 0 && !wait_for_exit(std::chrono::milliseconds(0));
}

bool MountNsProcess::has_exited() const {
    if (exit_) return true;
    if (pid_ <= 0) return false;
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == pid_;
}

std::string MountNsProcess::exit_text() const {
    if (exit_) {
        return *exit_ > 128 ? "killed by signal " + std::to_string(*exit_ - 128)
                            : "exited with status " + std::to_string(*exit_);
    }
    if (pid_ <= 0) return "";
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0 ||
        info.si_pid != pid_)
        return "";
    return info.si_code == CLD_EXITED ? "exited with status " + std::to_string(info.si_status)
                                      : "killed by signal " + std::to_string(info.si_status);
}

bool MountNsProcess::wait_for_signal_caught(int sig, std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    const std::string status_path = "/proc/" + std::to_string(pid_) + "/status";
    for (;;) {
        std::istringstream in(read_proc_file(status_path).value_or(""));
        std::string line;
        while (std::getline(in, line)) {
            if (line.rfind("SigCgt:", 0) != 0) continue;
            const unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
            if (mask & (1ULL << (sig - 1))) return true;
        }
        if (has_exited() || std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

std::string MountNsProcess::stdout_text() const {
    return read_all(work_ / "stdout");
}
std::string MountNsProcess::stderr_text() const {
    return read_all(work_ / "stderr");
}

bool MountNsProcess::wait_for_stdout(const std::string& needle,
                                     std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (stdout_text().find(needle) != std::string::npos) return true;
        // A program that has ended prints nothing more.
        if (has_exited()) return stdout_text().find(needle) != std::string::npos;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

void reexec_in_private_mount_ns(const char* marker_var) {
    if (::getuid() != 0 || ::getenv(marker_var) != nullptr ||
        ::access("/usr/bin/unshare", X_OK) != 0)
        return;
    // Where a private mount namespace cannot be made (a chroot, say), the tests skip.
    if (std::system("/usr/bin/unshare -m --propagation private -- /bin/true >/dev/null 2>&1") != 0)
        return;
    ::setenv(marker_var, "1", 1);
    char self[4096];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return;
    self[n] = '\0';
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::vector<std::string> args{"unshare", "-m", "--propagation", "private", self};
    std::string arg;
    bool first = true;
    while (std::getline(in, arg, '\0')) {
        if (!first) args.push_back(arg);
        first = false;
    }
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv("/usr/bin/unshare", argv.data());
}

}  // namespace rmm_testing
