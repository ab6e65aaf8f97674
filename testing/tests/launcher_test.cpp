// The tests' launcher ends what a test leaves running, names it and fails the test; the
// namespace runner ends what its program started with it.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "rmm_testing/eventually.hpp"
#include "rmm_testing/mount_ns.hpp"
#include "rmm_testing/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

struct Launched {
    int code = -1;
    std::string out;  // standard output and standard error together
};

// Runs `/bin/sh -c script` through the launcher of this build.
Launched launch(const std::string& script) {
    const rmm_testing::TempDir tmp("launcher-test");
    const fs::path out = tmp.path() / "out";
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(fd, 1);
        ::dup2(fd, 2);
        const std::string launcher =
            std::string(RMM_BINARY_DIR) + "/testing/veltrane-test-launcher";
        ::execl(launcher.c_str(), launcher.c_str(), "/bin/sh", "-c", script.c_str(), nullptr);
        ::_exit(126);
    }
    Launched r;
    int status = 0;
    if (::waitpid(pid, &status, 0) == pid && WIFEXITED(status)) r.code = WEXITSTATUS(status);
    std::ifstream in(out);
    r.out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return r;
}

// Running, or stopped: neither gone nor a zombie waiting for its parent.
bool alive(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

TEST(TestLauncher, WhatATestLeavesRunningIsNamedEndedAndFailsIt) {
    // A detached daemon in a session of its own, and a grandchild whose parent is gone; each
    // writes its pid where the test can read it.
    const rmm_testing::TempDir tmp("launcher-left");
    const std::string a = (tmp.path() / "a").string();
    const std::string b = (tmp.path() / "b").string();
    const Launched r =
        launch("setsid sh -c 'echo $$ > " + a + "; exec sleep 3001' & (sh -c 'echo $$ > " + b +
               "; exec sleep 3002' &); while [ ! -s " + a + " ] || [ ! -s " + b +
               " ]; do sleep 0.05; done; echo done; exit 0");
    EXPECT_EQ(r.code, 1) << r.out;
    EXPECT_NE(r.out.find("done\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("running: sleep 3001\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("running: sleep 3002\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("sh left 2 process(es) running; they were killed, and the test fails"),
              std::string::npos)
        << r.out;
    for (const std::string& file : {a, b}) {
        pid_t pid = 0;
        std::ifstream(file) >> pid;
        ASSERT_GT(pid, 0);
        EXPECT_FALSE(alive(pid)) << "pid " << pid << " outlived the launcher";
    }
}

TEST(TestLauncher, AFailureStaysAndWhatEndsByItselfIsNoLeftover) {
    struct Case {
        const char* script;
        int code;
    };
    // A child still ending just after the test (a holder that polls for its parent) is waited
    // for, not reported; the test's own status is kept.
    for (const Case& c : {Case{"exit 0", 0}, Case{"exit 3", 3}, Case{"sleep 0.5 & exit 0", 0},
                          Case{"kill -TERM $$", 128 + SIGTERM}}) {
        SCOPED_TRACE(c.script);
        const Launched r = launch(c.script);
        EXPECT_EQ(r.code, c.code) << r.out;
        EXPECT_EQ(r.out.find("veltrane-test-launcher"), std::string::npos) << r.out;
    }
}

TEST(MountNs, DroppingTheRunnerEndsWhatItsProgramStarted) {
    RMM_SKIP_WITHOUT_NAMESPACES();
    // A tracer's tracee, or any child the program starts, lives in the program's process
    // group: killing the program alone would leave it running.
    pid_t started = 0;
    {
        rmm_testing::MountNsProcess p({.program = "/bin/sh",
                                       .args = {"-c", "sleep 3003 & echo $!; exec sleep 3004"},
                                       .env = {},
                                       .setup = {},
                                       .overlays = {},
                                       .keep_namespace = false});
        ASSERT_TRUE(p.start());
        ASSERT_TRUE(p.wait_for_stdout("\n", 30s));
        started = std::stoi(p.stdout_text());
        ASSERT_TRUE(alive(started));
    }
    EXPECT_TRUE(rmm_testing::eventually([&] { return !alive(started); }, 10s)) << "pid " << started;
}

}  // namespace
