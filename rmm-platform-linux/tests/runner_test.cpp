// The bounded runner against real shell children: caps, deadline, process-group kill,
// exit status, locale and standard input.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include <rmm_base/log.hpp>

#include "rmm_platform_linux/cmd_util.hpp"
#include "test_support.hpp"

namespace cu = rmm_platform_linux::cmd_util;
using namespace std::chrono_literals;

namespace {

cu::Command sh(const std::string& script) {
    return cu::Command("/bin/sh", {"-c", script});
}

tl::expected<cu::BoundedOutput, rmm_common::error::RmmError> run(
    const std::string& script, std::size_t out_cap, std::size_t err_cap = 65536,
    std::chrono::milliseconds deadline = 15s) {
    return cu::run_bounded(sh(script), out_cap, err_cap, deadline);
}

bool alive(pid_t pid) {
    return ::kill(pid, 0) == 0;
}

}  // namespace

TEST(BoundedRunner, CapsAreExactAndSeparate) {
    struct Case {
        std::string script;
        std::size_t out_cap, err_cap;
        std::size_t out_len, err_len;
        bool out_trunc, err_trunc;
    } cases[] = {
        {"head -c 100000 /dev/zero", 100000, 10, 100000, 0, false, false},
        {"head -c 100001 /dev/zero", 100000, 10, 100000, 0, true, false},
        {"head -c 5 /dev/zero", 0, 10, 0, 0, true, false},
        {"true", 0, 0, 0, 0, false, false},
        // A chatty child is drained past its cap instead of blocking on a full pipe.
        {"head -c 3000000 /dev/zero; head -c 70000 /dev/zero >&2", 1000, 65536, 1000, 65536, true,
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        auto out = run(c.script, c.out_cap, c.err_cap);
        ASSERT_TRUE(out) << out.error().to_string();
        EXPECT_EQ(out->stdout_bytes.size(), c.out_len);
        EXPECT_EQ(out->stderr_bytes.size(), c.err_len);
        EXPECT_EQ(out->stdout_truncated, c.out_trunc);
        EXPECT_EQ(out->stderr_truncated, c.err_trunc);
        EXPECT_TRUE(out->status.success());
    }
}

TEST(BoundedRunner, MissingProgramIsAnIoError) {
    auto start = std::chrono::steady_clock::now();
    auto out = cu::run_bounded(cu::Command("/nonexistent/program-xyz"), 10, 10, 15s);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().kind(), rmm_common::error::RmmErrorKind::Io);
    EXPECT_EQ(out.error().to_string(), "IO error: No such file or directory (os error 2)");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);  // below the 15 s limit
}

TEST(BoundedRunner, DeadlineKillsTheChild) {
    auto start = std::chrono::steady_clock::now();
    auto out = run("echo partial; exec sleep 30", 1024, 1024, 1s);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().kind(), rmm_common::error::RmmErrorKind::Timeout);
    EXPECT_EQ(out.error().to_string(), "Timeout: subprocess exceeded 1s");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

TEST(BoundedRunner, GrandchildHoldingThePipesCannotStallTheRun) {
    rmm_platform_linux::testing::TempTree tmp;
    auto pid_file = tmp.path("/grandchild.pid");
    // The child exits at once; its background grandchild keeps both pipes open. The 10 s
    // deadline leaves the child ample time to start, write the pid and exit; the grandchild
    // sleeps far longer, so only the deadline ends the run well before it.
    auto start = std::chrono::steady_clock::now();
    auto out = run("sleep 600 & echo $! > " + pid_file.string() + "; echo done", 1024, 1024, 10s);
    auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_LT(elapsed, 120s);
    ASSERT_TRUE(out) << out.error().to_string();
    EXPECT_EQ(out->stdout_bytes, "done\n");
    EXPECT_TRUE(out->status.success());
    pid_t grandchild = 0;
    std::ifstream(pid_file) >> grandchild;
    ASSERT_GT(grandchild, 0);
    // The whole group was killed at the deadline.
    for (int i = 0; i < 1500 && alive(grandchild); ++i) std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(alive(grandchild));
}

TEST(BoundedRunner, ExitStatusIsReportedNotJudged) {
    auto out = run("printf 'some text'; exit 3", 1024);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->stdout_bytes, "some text");
    EXPECT_EQ(out->status, (cu::ExitStatus{false, 3}));

    auto killed = run("kill -9 $$", 1024);
    ASSERT_TRUE(killed);
    EXPECT_EQ(killed->status, (cu::ExitStatus{true, 9}));

    rmm_base::log::ScopedCapture capture;
    auto& source = *cu::system_command_source();
    EXPECT_FALSE(cu::probe_stdout_lossy(source, sh("printf 'some text'; exit 3"), "test-label"));
    auto records = capture.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].message, "subprocess returned non-zero");
    EXPECT_EQ(records[0].field("label"), "test-label");
    EXPECT_EQ(records[0].field("out.status"), "exit status: 3");

    capture.clear();
    EXPECT_FALSE(cu::probe_stdout_lossy(source, cu::Command("/nonexistent/x"), "missing"));
    ASSERT_EQ(capture.records().size(), 1u);
    EXPECT_EQ(capture.records()[0].message, "subprocess failed");
}

TEST(BoundedRunner, RawBytesAndLossyText) {
    auto out = run("printf 'a\\377b'", 1024);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->stdout_bytes,
              "a\xFF"
              "b");
    auto text =
        cu::probe_stdout_lossy(*cu::system_command_source(), sh("printf 'a\\377b'"), "lossy");
    EXPECT_EQ(text,
              "a\xEF\xBF\xBD"
              "b");
}

TEST(BoundedRunner, CLocaleAndEmptyStandardInput) {
    ::setenv("LANG", "de_DE.UTF-8", 1);
    ::setenv("LC_ALL", "de_DE.UTF-8", 1);
    ::setenv("RMM_RUNNER_MARKER", "kept", 1);
    auto out = run("echo \"$LC_ALL $LANG $RMM_RUNNER_MARKER\"; cat; echo eof", 1024);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->stdout_bytes, "C C kept\neof\n");

    // Plain runs keep the agent's own environment.
    auto plain = cu::run_plain(*cu::system_command_source(), sh("echo \"$LANG\""));
    EXPECT_EQ(plain, "de_DE.UTF-8\n");
}

TEST(BoundedRunner, ReadCappedDrainsPastTheCap) {
    struct Case {
        std::size_t written, cap, kept;
        bool truncated;
    } cases[] = {{20000, 20000, 20000, false},
                 {20001, 20000, 20000, true},
                 {5, 0, 0, true},
                 {0, 0, 0, false}};
    for (const auto& c : cases) {
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        std::thread writer([&] {
            std::string data(c.written, 'x');
            std::size_t off = 0;
            while (off < data.size()) {
                ssize_t n = ::write(fds[1], data.data() + off, data.size() - off);
                if (n <= 0) break;
                off += static_cast<std::size_t>(n);
            }
            ::close(fds[1]);
        });
        auto [bytes, truncated] = cu::read_capped(fds[0], c.cap);
        writer.join();
        EXPECT_EQ(bytes.size(), c.kept) << c.written << "/" << c.cap;
        EXPECT_EQ(truncated, c.truncated) << c.written << "/" << c.cap;
    }
}
