// The agent's stop of its children (process::stop_children). It acts once per process, so it
// has a test program of its own.
#include <rmm_base/process.hpp>
#include <rmm_testing/processes.hpp>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include <signal.h>
#include <unistd.h>

namespace process = rmm_base::process;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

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

}  // namespace
