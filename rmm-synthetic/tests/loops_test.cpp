// The configuration loop and the run loop with injected fetches and probes.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <rmm_base/rt.hpp>
#include <rmm_base/rt/select.hpp>
#include <rmm_base/rt/timer.hpp>

#include <rmm_testing/eventually.hpp>

#include "rmm_synthetic/loops.hpp"

namespace {

using namespace std::chrono_literals;
using namespace rmm_synthetic;
using types::CheckDef;
using types::CheckStatus;
using types::Json;

CheckDef process_def(std::string id, const char* pattern) {
    CheckDef d;
    d.id = id;
    d.name = id;
    d.type = types::CheckType::Process;
    d.config = Json{{"pattern", pattern}};
    return d;
}

// Probes answering at once, except the pattern "hang", which waits until released.
struct Probes {
    std::atomic<int> started_hang{0};
    rmm_base::rt::CancellationToken release;
    loops::RunCheckFn fn() {
        return
            [this](types::ParsedCheck c,
                   std::optional<std::uint64_t>) -> boost::asio::awaitable<executor::ProbeOutcome> {
                const auto& p = std::get<types::ProcessCheck>(c);
                if (p.pattern == "hang") {
                    ++started_hang;
                    co_await release.cancelled();
                }
                executor::ProbeOutcome o;
                o.latency_ms = 0;
                co_return o;
            };
    }
};

TEST(RunLoop, HungProbeIsAbandonedAndTriedAgainAtTheNextPass) {
    auto rt = *rmm_base::rt::Runtime::create({2, 4});
    auto state = std::make_shared<state::SyntheticState>();
    CheckDef bad = process_def("bad", "x");
    bad.config = Json::array();
    ASSERT_TRUE(
        state->apply_config({process_def("fast", "fast"), process_def("hung", "hang"), bad}, "h"));
    Probes probes;
    loops::LoopOptions o;
    o.pass_limit = 300ms;
    o.run_check = probes.fn();
    o.unix_now = [] { return std::uint64_t{1234}; };

    rt->block_on(loops::run_pass(state, o));
    auto results = state->snapshot_results();
    ASSERT_EQ(results.size(), 2u);  // the hung run recorded nothing
    EXPECT_EQ(results[0].id, "bad");
    EXPECT_EQ(results[0].status, CheckStatus::Error);
    EXPECT_EQ(results[0].detail, "config must be an object");
    EXPECT_FALSE(results[0].latency_ms);
    EXPECT_EQ(results[0].last_run_at, 1234u);
    EXPECT_EQ(results[1].id, "fast");
    EXPECT_EQ(results[1].status, CheckStatus::Ok);
    EXPECT_EQ(probes.started_hang, 1);

    // It recorded no result, so it is due again: the next pass runs it afresh.
    ASSERT_TRUE(state->apply_config(
        {process_def("fast", "fast"), process_def("hung", "hang"), process_def("new", "n")}, "h2"));
    rt->block_on(loops::run_pass(state, o));
    EXPECT_EQ(probes.started_hang, 2);
    EXPECT_EQ(state->snapshot_results().size(), 2u);  // fast and new

    // Both abandoned runs released after their passes: still nothing recorded.
    probes.release.cancel();
    std::this_thread::sleep_for(100ms);
    for (const auto& r : state->snapshot_results()) EXPECT_NE(r.id, "hung");
}

TEST(RunLoop, AnAbandonedRunIsCancelledAtItsWait) {
    // A probe waiting on a timer far beyond the pass limit: at the limit its wait is
    // cancelled and the run ends, recording nothing.
    auto rt = *rmm_base::rt::Runtime::create({2, 4});
    auto state = std::make_shared<state::SyntheticState>();
    ASSERT_TRUE(state->apply_config({process_def("slow", "slow")}, "h"));
    auto ended = std::make_shared<std::atomic<int>>(0);
    loops::LoopOptions o;
    o.pass_limit = 200ms;
    o.run_check =
        [ended](types::ParsedCheck,
                std::optional<std::uint64_t>) -> boost::asio::awaitable<executor::ProbeOutcome> {
        struct Ends {
            std::shared_ptr<std::atomic<int>> n;
            ~Ends() { ++*n; }
        } guard{ended};
        co_await rmm_base::rt::sleep(std::chrono::hours(1));
        co_return executor::ProbeOutcome{};
    };
    rt->block_on(loops::run_pass(state, o));
    EXPECT_TRUE(rmm_testing::eventually([&] { return ended->load() == 1; }, 10s));
    EXPECT_TRUE(state->snapshot_results().empty());
}

TEST(RunLoop, AProcessScanStuckOnAReadEndsAtItsOwnLimit) {
    // A /proc whose one process has a comm that blocks its reader (a FIFO without writer):
    // the probe ends at its blocking limit as a scan that found nothing.
    char tmpl[] = "/tmp/rmm-proc-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const std::filesystem::path proc(tmpl);
    std::filesystem::create_directories(proc / "4242");
    ASSERT_EQ(::mkfifo((proc / "4242/comm").c_str(), 0600), 0);
    auto rt = *rmm_base::rt::Runtime::create({2, 4});
    executor::ProbeEnv env;
    env.proc_dir = proc;
    env.blocking_limit = 300ms;
    types::ProcessCheck check;
    check.pattern = "nginx";
    check.min_count = 1;
    const auto started = std::chrono::steady_clock::now();
    const auto outcome = rt->block_on(executor::run_check(check, std::nullopt, env));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    EXPECT_EQ(outcome.status, CheckStatus::Fail);
    EXPECT_EQ(outcome.detail, "process not found (matched 0, need 1)");
    // Release the stuck reader so that its thread ends.
    const int fd = ::open((proc / "4242/comm").c_str(), O_WRONLY | O_CLOEXEC);
    if (fd >= 0) ::close(fd);
    std::this_thread::sleep_for(50ms);
    std::filesystem::remove_all(proc);
}

TEST(ConfigLoop, FetchesAtOnceAppliesAndEndsOnCancel) {
    auto rt = *rmm_base::rt::Runtime::create({2, 4});
    auto state = std::make_shared<state::SyntheticState>();
    std::atomic<int> fetches{0};
    loops::FetchFn fetch =
        [&]() -> boost::asio::awaitable<tl::expected<types::BackendChecksResponse, api::RmmError>> {
        const int n = ++fetches;
        if (n == 2) co_return tl::unexpected(api::RmmError::script_error("synthetic: fetch: x"));
        types::BackendChecksResponse r;
        r.checks = {process_def("a", "a")};
        r.config_hash = n == 1 ? "h1" : "h3";
        co_return r;
    };
    Probes probes;
    loops::LoopOptions o;
    o.config_period = 50ms;
    o.run_period = 50ms;
    o.run_check = probes.fn();
    rmm_base::rt::CancellationToken cancel;
    auto c = rmm_base::rt::spawn(rt->executor(), loops::config_loop(fetch, state, cancel, o));
    auto r = rmm_base::rt::spawn(rt->executor(), loops::run_loop(state, cancel, o));
    // The fetch after the failed one, and a run of what was applied.
    EXPECT_TRUE(rmm_testing::eventually(
        [&] { return fetches.load() >= 3 && !state->snapshot_results().empty(); }, 30s));
    cancel.cancel();
    auto ended = [&]() -> boost::asio::awaitable<void> {
        EXPECT_TRUE(co_await c.join_for(10s));
        EXPECT_TRUE(co_await r.join_for(10s));
    };
    rt->block_on(ended());
    auto results = state->snapshot_results();
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].status, CheckStatus::Ok);
}

}  // namespace
