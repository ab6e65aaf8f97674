// The namespace runner and the fake notification socket.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

#include <gtest/gtest.h>

#include "rmm_testing/mount_ns.hpp"
#include "rmm_testing/notify_socket.hpp"
#include "rmm_testing/processes.hpp"

namespace {

using namespace std::chrono_literals;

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
