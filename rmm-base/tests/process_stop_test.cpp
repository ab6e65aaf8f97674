// The agent's stop of its children (process::stop_children). It acts once per process, so it
// has a test program of its own whose tests each run in a process of their own, as CTest runs
// them (by hand: one --gtest_filter a run).
#include <rmm_base/process.hpp>
#include <rmm_base/rt.hpp>
#include <rmm_testing/processes.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <signal.h>
#include <unistd.h>

namespace process = rmm_base::process;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Whether no stop has run in this process yet (a test's own stop is then the first).
bool no_stop_before() {
    static std::atomic<bool> stopped{false};
    return !stopped.exchange(true);
}
constexpr const char* kOneStopAProcess =
    "the stop acts once per process: run one test of this program at a time";

// A temporary directory for the pid files of one test.
struct PidDir {
    PidDir() {
        char tmpl[] = "/tmp/process-stop-XXXXXX";
        if (::mkdtemp(tmpl) != nullptr) path = tmpl;
    }
    ~PidDir() {
        std::error_code ec;
        if (!path.empty()) fs::remove_all(path, ec);
    }
    fs::path path;
};

// A shell that starts a grandchild in its own group, writes the grandchild's pid, then sleeps
// as the child itself.
process::Command child_with_grandchild(const fs::path& grandchild_file) {
    return {
        .program = "/bin/sh",
        .args = {"-c", "sleep 305 & echo $! > " + grandchild_file.string() + "; exec sleep 306"}};
}

// The pid a program wrote into `file`, once it is there (none within `limit`).
std::optional<pid_t> pid_in(const fs::path& file, std::chrono::seconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        std::ifstream in(file);
        pid_t pid = 0;
        if (in >> pid && pid > 0) return pid;
        if (std::chrono::steady_clock::now() >= until) return std::nullopt;
        std::this_thread::sleep_for(5ms);
    }
}

// Whether `pid` is gone within `limit`.
bool gone_within(pid_t pid, std::chrono::seconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (rmm_testing::process_alive(pid)) {
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

TEST(ProcessStop, EndsEveryChildWithItsGroupStartsNoneAfterAndSparesWhatSurvivesTheStop) {
    ASSERT_TRUE(no_stop_before()) << kOneStopAProcess;
    char tmpl[] = "/tmp/process-stop-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const fs::path dir = tmpl;

    // A blocking run without a deadline whose program started a grandchild in its group and
    // waits for it; and one marked to survive the stop (a detached install).
    std::optional<tl::expected<process::RunOutput, process::Error>> ended, survivor;
    process::Limits forever;
    forever.deadline = std::nullopt;
    std::promise<void> ending_done;
    std::thread ending([&] {
        ended =
            process::run({.program = "/bin/sh",
                          .args = {"-c", "sleep 301 & echo $! > " + (dir / "grandchild").string() +
                                             "; echo $$ > " + (dir / "child").string() + "; wait"}},
                         forever);
        ending_done.set_value();
    });
    std::thread surviving([&] {
        process::Command cmd{
            .program = "/bin/sh",
            .args = {"-c", "echo $$ > " + (dir / "survivor").string() + "; exec sleep 302"}};
        cmd.survives_stop = true;
        survivor = process::run(std::move(cmd), forever);
    });
    const auto child = pid_in(dir / "child", 30s);
    const auto grandchild = pid_in(dir / "grandchild", 30s);
    const auto kept = pid_in(dir / "survivor", 30s);
    if (!child || !grandchild || !kept) {
        process::stop_children();
        if (kept) ::kill(*kept, SIGKILL);
        ending.join();
        surviving.join();
        FAIL() << "a program did not start";
    }

    process::stop_children();
    // The run ends once its program and the grandchild (which holds its pipes) are gone.
    const bool returned = ending_done.get_future().wait_for(60s) == std::future_status::ready;
    if (!returned) ::kill(-*child, SIGKILL);
    ending.join();
    EXPECT_TRUE(returned) << "the run did not end: its group was not killed";
    ASSERT_TRUE(ended && *ended) << (ended ? ended->error().to_string() : "");
    EXPECT_EQ((*ended)->status.signal, SIGKILL) << (*ended)->status.to_string();
    EXPECT_FALSE((*ended)->timed_out);
    EXPECT_TRUE(gone_within(*grandchild, 30s)) << "grandchild " << *grandchild;

    // Nothing starts after the stop.
    const auto refused = process::run({.program = "/bin/true"});
    EXPECT_FALSE(refused);
    if (!refused) {
        EXPECT_EQ(refused.error().kind, process::Error::Kind::Spawn);
        EXPECT_EQ(refused.error().os_error, ECANCELED);
    }

    // The one that survives the stop runs on: ended by hand with SIGTERM, it dies of that (a
    // SIGKILL of the stop, sent before, would have been its end).
    ::kill(*kept, SIGTERM);
    surviving.join();
    ASSERT_TRUE(survivor && *survivor);
    EXPECT_EQ((*survivor)->status.signal, SIGTERM) << (*survivor)->status.to_string();
    fs::remove_all(dir);
}

// A streaming child on a runtime of its own, a shell that started a grandchild in its group and
// sleeps, the grandchild's pid known: where each test of a streaming child and the stop starts.
class ProcessStopOfAStreamingChild : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(no_stop_before()) << kOneStopAProcess;
        auto runtime = rmm_base::rt::Runtime::create(rmm_base::rt::RuntimeOptions{2, 2});
        ASSERT_TRUE(runtime);
        runtime_ = std::move(*runtime);
        ASSERT_FALSE(dir_.path.empty());
        auto child = process::Child::spawn(runtime_->executor(),
                                           child_with_grandchild(dir_.path / "grandchild"));
        ASSERT_TRUE(child) << child.error().to_string();
        child_.emplace(std::move(*child));
        grandchild_ = pid_in(dir_.path / "grandchild", 30s);
        ASSERT_TRUE(grandchild_) << "the grandchild did not start";
    }

    std::unique_ptr<rmm_base::rt::Runtime> runtime_;
    PidDir dir_;
    std::optional<process::Child> child_;
    std::optional<pid_t> grandchild_;
};

// Polled by its owner (still running) before the stop, the child is known to the stop as any
// other: it dies of the stop's SIGKILL, and so does what it started in its group.
TEST_F(ProcessStopOfAStreamingChild, PolledBeforeTheStopItDiesWithItsGroup) {
    for (int poll = 0; poll < 3; ++poll) {
        const auto polled = child_->try_wait();
        ASSERT_TRUE(polled) << polled.error().to_string();
        ASSERT_FALSE(*polled) << "the child ended before the stop";
    }

    process::stop_children();
    // A child the stop missed sleeps on; dropping it at the end kills its group.
    ASSERT_TRUE(gone_within(child_->pid(), 30s)) << "the polled child outlived the stop";
    EXPECT_TRUE(gone_within(*grandchild_, 30s)) << "grandchild " << *grandchild_;
    const auto status = runtime_->block_on(child_->wait());
    ASSERT_TRUE(status) << status.error().to_string();
    EXPECT_EQ(status->signal, SIGKILL) << status->to_string();
}

// Reaped by its owner after the stop, the child died of the stop with its group: its reaping
// says so and leaves no process behind, and no streaming child starts after the stop.
TEST_F(ProcessStopOfAStreamingChild, ReapedAfterTheStopItLeavesNothing) {
    const pid_t pid = child_->pid();

    process::stop_children();
    const auto status = runtime_->block_on(child_->wait());
    ASSERT_TRUE(status) << status.error().to_string();
    EXPECT_EQ(status->signal, SIGKILL) << status->to_string();
    EXPECT_FALSE(fs::exists("/proc/" + std::to_string(pid))) << "the reaped child is left";
    EXPECT_TRUE(gone_within(*grandchild_, 30s)) << "grandchild " << *grandchild_;
    const auto polled = child_->try_wait();
    ASSERT_TRUE(polled) << polled.error().to_string();
    ASSERT_TRUE(*polled);
    EXPECT_EQ((*polled)->signal, SIGKILL);

    auto refused = process::Child::spawn(runtime_->executor(), {.program = "/bin/true"});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, process::Error::Kind::Spawn);
    EXPECT_EQ(refused.error().os_error, ECANCELED);
}

}  // namespace
