// The namespace runner and the fake notification socket.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "rmm_testing/eventually.hpp"
#include "rmm_testing/mount_ns.hpp"
#include "rmm_testing/notify_socket.hpp"
#include "rmm_testing/processes.hpp"
#include "rmm_testing/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;

// Runs `body` in a child process in a private mount namespace of its own and gives the
// child's exit status: `body`'s result, 10 when the namespace could not be made, -1 when the
// child did not exit.
template <class Body>
int in_private_mount_ns(Body body) {
    const pid_t child = ::fork();
    if (child < 0) return -1;
    if (child == 0) {
        if (::unshare(CLONE_NEWNS) != 0 ||
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            ::_exit(10);
        ::_exit(body());
    }
    int status = 0;
    if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

TEST(MountNs, ProductDirectoriesAreFreshTmpfsAndStagedFilesAppear) {
    RMM_SKIP_WITHOUT_NAMESPACES();
    rmm_testing::MountNsProcess p(
        {.program = "/bin/sh",
         .args = {"-c",
                  "cat /etc/opt/veltrane/agent-server/probe.txt; stat -c %a "
                  "/etc/opt/veltrane/agent-server/probe.txt; "
                  "for d in /etc/opt/veltrane /var/opt/veltrane /opt/veltrane "
                  "/var/lib/veltrane-agent; do "
                  "findmnt -n -o FSTYPE \"$d\"; done; echo written > /var/opt/veltrane/inside.txt"},
         .env = {},
         .setup = {},
         .overlays = {},
         .keep_namespace = false});
    p.stage_file("/etc/opt/veltrane/agent-server/probe.txt", "hello\n", 0600);
    ASSERT_TRUE(p.start());
    ASSERT_EQ(p.wait_for_exit(30s), 0) << p.stderr_text();
    EXPECT_EQ(p.stdout_text(), "hello\n600\ntmpfs\ntmpfs\ntmpfs\ntmpfs\n");
    // Nothing written inside reaches the host.
    EXPECT_FALSE(std::filesystem::exists("/var/opt/veltrane/inside.txt"));
    EXPECT_THROW(p.stage_file("/etc/passwd", "x"), std::invalid_argument);
}

TEST(MountNs, SignalsReachTheProgram) {
    RMM_SKIP_WITHOUT_NAMESPACES();
    rmm_testing::MountNsProcess p({.program = "/bin/sh",
                                   .args = {"-c",
                                            "trap 'echo got-term; exit 7' TERM; echo ready; "
                                            "while :; do sleep 0.05; done"},
                                   .env = {},
                                   .setup = {},
                                   .overlays = {},
                                   .keep_namespace = false});
    ASSERT_TRUE(p.start());
    ASSERT_TRUE(p.wait_for_stdout("ready", 30s));
    ASSERT_TRUE(p.signal(SIGTERM));
    EXPECT_EQ(p.wait_for_exit(30s), 7);
    EXPECT_NE(p.stdout_text().find("got-term"), std::string::npos);
}

// Processes whose command line names this test process as the one they wait for.
int holders_of_this_process() {
    const std::string token = "--pid=" + std::to_string(::getpid());
    int n = 0;
    for (const auto& p : rmm_testing::process_command_lines())
        if (p.cmdline.find(token) != std::string::npos) ++n;
    return n;
}

TEST(MountNs, OverlaysSpareTheHostAndAKeptNamespaceRunsAgainWithItsFiles) {
    RMM_SKIP_WITHOUT_NAMESPACES();
    const std::string probe = "/etc/rmm-overlay-probe-" + std::to_string(::getpid());
    {
        rmm_testing::MountNsProcess p(
            {.program = "/bin/sh",
             .args = {"-c",
                      "echo run >> /var/opt/veltrane/runs; wc -l < /var/opt/veltrane/runs; "
                      "echo x > " +
                          probe},
             .env = {},
             .setup = {},
             .overlays = {"/etc"},
             .keep_namespace = true});
        ASSERT_TRUE(p.start());
        ASSERT_EQ(p.wait_for_exit(30s), 0) << p.stderr_text();
        EXPECT_EQ(p.stdout_text(), "1\n");
        // Written inside through the overlay; the host's /etc is untouched, and the file is
        // still reachable after the program ended.
        EXPECT_FALSE(std::filesystem::exists(probe));
        EXPECT_TRUE(std::filesystem::exists(p.root_path(probe)));

        // Again in the same namespace: the earlier run's files are there.
        ASSERT_TRUE(p.restart());
        ASSERT_EQ(p.wait_for_exit(30s), 0) << p.stderr_text();
        EXPECT_EQ(p.stdout_text(), "2\n");
        const auto inside = p.run_inside("cat /var/opt/veltrane/runs; exit 3");
        EXPECT_EQ(inside.exit_code, 3);
        EXPECT_EQ(inside.output, "run\nrun\n");
        EXPECT_EQ(holders_of_this_process(), 1);
    }
    // The holder goes with the runner.
    for (int i = 0; i < 100 && holders_of_this_process() != 0; ++i)
        std::this_thread::sleep_for(20ms);
    EXPECT_EQ(holders_of_this_process(), 0);
    EXPECT_FALSE(std::filesystem::exists(probe));
}

TEST(MountNs, AFreshTmpfsKeepsTheCheckoutAndMissingDirectoriesStayOffTheHost) {
    RMM_SKIP_WITHOUT_NAMESPACES();
    namespace fs = std::filesystem;
    const fs::path source = rmm_testing::checkout_dirs().front();
    const fs::path above = source.parent_path();
    if (above == above.root_path()) GTEST_SKIP() << "the checkout lies directly under /";
    const std::string missing = "/etc/rmm-missing-" + std::to_string(::getpid());
    std::vector<std::string> setup = rmm_testing::fresh_tmpfs_commands(above.string());
    rmm_testing::MountNsProcess p(
        {.program = "/bin/sh",
         .args = {"-c", "stat -f -c %T " + rmm_testing::sh_quote(above.string()) + "; ls -A " +
                            rmm_testing::sh_quote(above.string()) + "; test -f " +
                            rmm_testing::sh_quote((source / "CMakeLists.txt").string()) +
                            " && echo kept; echo x > " + missing + "/deep/file && echo written"},
         .env = {},
         .setup = setup,
         .overlays = {missing + "/deep"},
         .keep_namespace = false});
    ASSERT_TRUE(p.start());
    ASSERT_EQ(p.wait_for_exit(30s), 0) << p.stderr_text();
    // The parent is seen through a fresh tmpfs (the launcher may have laid one there before,
    // over root's home) where only the checkout shows; the directory that did not exist was
    // made inside an overlay of its parent, never on the host.
    EXPECT_EQ(p.stdout_text(), "tmpfs\n" + source.filename().string() + "\nkept\nwritten\n");
    EXPECT_FALSE(fs::exists(missing));
    // A directory that does not exist is left alone.
    rmm_testing::MountNsProcess q({.program = "/bin/true",
                                   .args = {},
                                   .env = {},
                                   .setup = rmm_testing::fresh_tmpfs_commands(missing),
                                   .overlays = {},
                                   .keep_namespace = false});
    ASSERT_TRUE(q.start());
    EXPECT_EQ(q.wait_for_exit(30s), 0) << q.stderr_text();
    EXPECT_FALSE(fs::exists(missing));
    // A plain tmpfs of a test's own setup over the checkout's parent hides it only until the
    // program starts: the runner binds it back.
    rmm_testing::MountNsProcess r(
        {.program = "/bin/sh",
         .args = {"-c", "test -f " + rmm_testing::sh_quote((source / "CMakeLists.txt").string()) +
                            " && echo kept; ls /proc/self/fd"},
         .env = {},
         .setup = {"mount -t tmpfs tmpfs " + rmm_testing::sh_quote(above.string())},
         .overlays = {},
         .keep_namespace = false});
    ASSERT_TRUE(r.start());
    ASSERT_EQ(r.wait_for_exit(30s), 0) << r.stderr_text();
    // Kept, and no descriptor of the runner's leaks into the program.
    const std::string out = r.stdout_text();
    EXPECT_TRUE(out.starts_with("kept\n")) << out;
    EXPECT_EQ(out.find("\n5\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("\n6\n"), std::string::npos) << out;
}

// What a child chrooted into `dir` (with a /proc of its own; `bind_root`: the directory bound
// onto itself first, so that the root is a mount point) says: "mount point" or the reason.
std::string verdict_in_chroot(const std::filesystem::path& dir, bool bind_root) {
    int fds[2];
    if (::pipe(fds) != 0) return "pipe failed";
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        std::string out;
        std::filesystem::create_directories(dir / "proc");
        if (::unshare(CLONE_NEWNS) != 0 ||
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            (bind_root && ::mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr) != 0) ||
            ::mount("proc", (dir / "proc").c_str(), "proc", 0, nullptr) != 0 ||
            ::chroot(dir.c_str()) != 0 || ::chdir("/") != 0) {
            out = "setup failed";
        } else {
            out = rmm_testing::root_is_mount_point() ? "mount point"
                                                     : rmm_testing::mount_ns_failure_reason(EINVAL);
        }
        (void)!::write(fds[1], out.data(), out.size());
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string out;
    char buf[256];
    ssize_t n = 0;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);
    ::waitpid(pid, nullptr, 0);
    return out;
}

// The same in a test process's own namespace: the fresh tmpfs over the checkout's parent
// shows the checkout, and a test's binaries stay reachable.
TEST(MountNs, AFreshTmpfsMadeInProcessKeepsTheCheckout) {
    RMM_SKIP_WITHOUT_NAMESPACES();
    namespace fs = std::filesystem;
    const fs::path source = rmm_testing::checkout_dirs().front();
    const fs::path above = source.parent_path();
    if (above == above.root_path()) GTEST_SKIP() << "the checkout lies directly under /";
    const int code = in_private_mount_ns([&] {
        if (rmm_testing::mount_fresh_tmpfs(above.string()) != 0) return 11;
        std::error_code ec;
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(above, ec))
            names.push_back(e.path().filename().string());
        if (names != std::vector<std::string>{source.filename().string()}) return 12;
        if (!fs::exists(source / "CMakeLists.txt")) return 13;
        if (!fs::exists(rmm_testing::checkout_dirs().back())) return 14;
        return 0;
    });
    EXPECT_EQ(code, 0) << "10 namespace, 11 mount, 12 contents, 13 checkout, 14 build directory";
}

// A writable overlay made in a test process's own namespace: the files below show through,
// what is written and removed there stays in the namespace, and once both mounts are gone
// the directory holds what it held before and the layers go with their directory.
TEST(MountNs, AWritableOverlayKeepsTheDirectoryBelowAsItWas) {
    RMM_SKIP_WITHOUT_NAMESPACES();
    namespace fs = std::filesystem;
    const rmm_testing::TempDir tmp("overlay");
    const fs::path dir = tmp.path() / "var";
    const fs::path layers = tmp.path() / "layers";
    fs::create_directories(dir / "log");
    std::ofstream(dir / "log" / "kept.log") << "before\n";
    const int code = in_private_mount_ns([&] {
        if (rmm_testing::mount_writable_overlay(dir.string(), layers.string()) != 0) return 11;
        std::string line;
        if (std::ifstream in(dir / "log" / "kept.log"); !std::getline(in, line) || line != "before")
            return 12;
        std::error_code ec;
        fs::create_directories(dir / "cache" / "tool", ec);
        std::ofstream(dir / "log" / "tool.log") << "written\n";
        std::ofstream(dir / "log" / "kept.log", std::ios::app) << "appended\n";
        if (ec || !fs::exists(dir / "log" / "tool.log")) return 13;
        if (::umount2(dir.c_str(), 0) != 0 || ::umount2(layers.c_str(), 0) != 0) return 14;
        return 0;
    });
    ASSERT_EQ(code, 0) << "10 namespace, 11 overlay, 12 files below, 13 writes, 14 unmount";
    EXPECT_FALSE(fs::exists(dir / "cache"));
    EXPECT_FALSE(fs::exists(dir / "log" / "tool.log"));
    std::ifstream in(dir / "log" / "kept.log");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "before\n");
    EXPECT_TRUE(fs::is_empty(layers));

    // A directory that does not exist is refused, and nothing is made in its place.
    const int refused = in_private_mount_ns([&] {
        const int rc =
            rmm_testing::mount_writable_overlay((tmp.path() / "none").string(), layers.string());
        return rc == -1 && errno == ENOENT ? 0 : 11;
    });
    EXPECT_EQ(refused, 0) << "10 namespace, 11 not refused with ENOENT";
    EXPECT_FALSE(fs::exists(tmp.path() / "none"));
}

// What a runner's program writes to /run and to root's home stays in its namespace, though it
// reads the /run below and reaches the sockets there (a socket does not answer through an
// overlay of its own). The test's own namespace stands for the host: a tmpfs of its own on
// /run, holding a file and a datagram socket, and on root's home.
TEST(MountNs, RunAndRootsHomeArePrivateYetTheSocketsBelowAnswer) {
    RMM_SKIP_WITHOUT_NAMESPACES();
    namespace fs = std::filesystem;
    const int code = in_private_mount_ns([] {
        if (::mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") != 0 ||
            rmm_testing::mount_fresh_tmpfs("/root", "mode=0700") != 0)
            return 11;
        std::ofstream("/run/below") << "below\n";
        std::ofstream("/root/home-file") << "home\n";
        const int sock = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strcpy(addr.sun_path, "/run/probe.sock");
        if (sock < 0 || ::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
            return 12;
        rmm_testing::MountNsProcess p(
            {.program = "/bin/sh",
             .args = {"-c",
                      "cat /run/below; test -e /root/home-file || echo fresh home; "
                      "logger -u /run/probe.sock through the overlay; "
                      "touch /run/ufw.lock /root/.probe && mkdir -p /run/mount && "
                      "echo x > /run/mount/utab && echo written"},
             .env = {},
             .setup = {},
             .overlays = {},
             .keep_namespace = false});
        if (!p.start()) return 13;
        if (p.wait_for_exit(30s) != 0 || p.stdout_text() != "below\nfresh home\nwritten\n") {
            std::cerr << p.stdout_text() << p.stderr_text();
            return 14;
        }
        char buf[512];
        const ssize_t n = ::recv(sock, buf, sizeof buf, MSG_DONTWAIT);
        if (n <= 0 ||
            std::string_view(buf, static_cast<std::size_t>(n)).find("through the overlay") ==
                std::string_view::npos)
            return 15;
        for (const char* leaked : {"/run/ufw.lock", "/run/mount", "/root/.probe"}) {
            if (fs::exists(leaked)) {
                std::cerr << leaked << " was written outside\n";
                return 16;
            }
        }
        if (!fs::exists("/root/home-file")) {
            std::cerr << "/root/home-file is gone\n";
            return 16;
        }
        return 0;
    });
    EXPECT_EQ(code, 0) << "10 namespace, 11 the test's tmpfs, 12 socket, 13 start, 14 the "
                          "program's output, 15 the socket below not reached, 16 written outside";
}

TEST(MountNs, APlainChrootIsNamedAndAnEntryThatWouldLeaveOurRootIsRefused) {
    RMM_SKIP_WITHOUT_NAMESPACES();
    EXPECT_TRUE(rmm_testing::root_is_mount_point());
    {
        const rmm_testing::TempDir dir("kit-chroot");
        EXPECT_EQ(verdict_in_chroot(dir, false),
                  "cannot make a private mount namespace: the root is not a mount point (a "
                  "chroot?)");
    }
    {
        const rmm_testing::TempDir dir("kit-chroot");
        EXPECT_EQ(verdict_in_chroot(dir, true), "mount point");
    }

    // A process with our root may be entered (with its root and working directory); one in a
    // chroot may not.
    EXPECT_EQ(rmm_testing::root_differs(::getpid()), std::nullopt);
    const auto argv = rmm_testing::enter_mount_ns_argv(::getpid(), {"/bin/true"});
    EXPECT_EQ(argv, (std::vector<std::string>{"/usr/bin/nsenter", "-t", std::to_string(::getpid()),
                                              "-m", "-r", "-w", "--", "/bin/true"}));
    const rmm_testing::TempDir dir("kit-chroot");
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (::chroot(dir.path().c_str()) != 0) ::_exit(1);
        ::pause();
        ::_exit(0);
    }
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(
        rmm_testing::eventually([&] { return rmm_testing::root_differs(pid).has_value(); }, 5s));
    EXPECT_THROW(rmm_testing::enter_mount_ns_argv(pid, {"/bin/true"}), std::runtime_error);
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    EXPECT_TRUE(rmm_testing::root_differs(pid).has_value());  // gone: no root to compare
}

TEST(TempDir, IsPrivateAndGoesWithItsContents) {
    namespace fs = std::filesystem;
    fs::path kept;
    {
        const rmm_testing::TempDir dir("kit-temp");
        kept = dir.path();
        struct stat st {};
        ASSERT_EQ(::stat(kept.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u);
        fs::create_directories(dir / "pki" / "deep");
        std::ofstream(dir / "pki" / "leaf.key") << "secret";
        rmm_testing::TempDir moved = rmm_testing::TempDir("kit-temp");
        const fs::path other = moved.path();
        rmm_testing::TempDir taker(std::move(moved));
        EXPECT_EQ(taker.path(), other);
    }
    EXPECT_FALSE(fs::exists(kept));
}

TEST(FakeNotifySocket, RecordsDatagramsLineByLine) {
    rmm_testing::FakeNotifySocket sock;
    EXPECT_EQ(sock.env_entry(), "NOTIFY_SOCKET=" + sock.path());
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, sock.path().c_str(), sock.path().size() + 1);
    for (const char* msg : {"READY=1", "STATUS=x\nWATCHDOG=1", "WATCHDOG=1"}) {
        ASSERT_GT(
            ::sendto(fd, msg, std::strlen(msg), 0, reinterpret_cast<sockaddr*>(&addr), sizeof addr),
            0);
    }
    ::close(fd);
    EXPECT_TRUE(sock.wait_for("READY=1", 5s));
    ASSERT_TRUE(sock.wait_for("WATCHDOG=1", 5s));
    for (int i = 0; i < 100 && sock.messages().size() < 3; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(sock.count("WATCHDOG=1"), 2u);
    EXPECT_EQ(sock.count("STOPPING=1"), 0u);
    EXPECT_FALSE(sock.wait_for("STOPPING=1", 50ms));
}

}  // namespace
