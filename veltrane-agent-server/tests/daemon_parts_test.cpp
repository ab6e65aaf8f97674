// The disk-retention rules the daemon's modules register and the watchdog pet.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <rmm_agent_api/time_source.hpp>
#include <rmm_base/log.hpp>
#include <rmm_base/rt.hpp>

#include "veltrane_agent_server/daemon/pet.hpp"
#include "veltrane_agent_server/daemon/wiring.hpp"
#include "veltrane_agent_server/settings.hpp"

namespace {

namespace fs = std::filesystem;
namespace rt = rmm_base::rt;
namespace daemon = veltrane_agent_server::cli::daemon;
using namespace std::chrono_literals;

class Retention : public ::testing::Test {
  protected:
    void SetUp() override {
        root_ = fs::temp_directory_path() /
                ("vas-retention-" + std::to_string(::getpid()) + "-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root_);
        fs::create_directories(root_ / "root" / "scripts");
        fs::create_directories(root_ / "root" / "terminals");
        fs::create_directories(root_ / "fw");
    }
    void TearDown() override { fs::remove_all(root_); }

    // A file whose modification time lies `age` in the past.
    fs::path file(const fs::path& rel, std::chrono::seconds age) {
        fs::path p = root_ / rel;
        std::ofstream(p) << "x";
        const auto t = std::chrono::system_clock::now() - age;
        const auto secs =
            std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
        struct timespec times[2] = {{secs, 0}, {secs, 0}};
        EXPECT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
        return p;
    }
    fs::path root_;
};

constexpr auto kDay = std::chrono::seconds(86400);

// The rules of the daemon's modules, as its settings place the files: the firewall's
// snapshots first, then the terminals' transcripts and recordings of the three directories.
rmm_base::disk_retention::Rules wired_rules(const fs::path& transcripts,
                                            const fs::path& snapshots) {
    boost::asio::io_context io;
    auto settings = std::make_shared<veltrane_agent_server::AgentSettings>();
    settings->paths.transcripts_dir = transcripts;
    settings->paths.firewall_snapshot_dir = snapshots;
    return daemon::wire_daemon(settings, io.get_executor()).retention;
}

TEST_F(Retention, ModulesSweepSnapshotsThenTranscriptsAndRecordings) {
    const auto rules = wired_rules(root_ / "root", root_ / "fw");
    ASSERT_EQ(rules.list().size(), 2u);
    EXPECT_EQ(rules.list()[0].name, "firewall_snapshots");
    EXPECT_EQ(rules.list()[1].name, "transcripts");

    const auto old = 31 * kDay;
    const auto gone = {file("root/a.jsonl", old), file("root/terminals/b.cast", old),
                       file("root/scripts/c.jsonl", old), file("fw/snap-old", 2 * kDay)};
    const auto kept = {file("root/scripts/fresh.cast", 29 * kDay), file("root/scripts/d.txt", old),
                       file("fw/snap-new", 3600s)};
    rmm_base::log::ScopedCapture capture;
    rules.run_pass();
    for (const auto& p : gone) EXPECT_FALSE(fs::exists(p)) << p;
    for (const auto& p : kept) EXPECT_TRUE(fs::exists(p)) << p;
    const auto pruned = capture.with_event("disk_retention.transcripts.pruned");
    ASSERT_EQ(pruned.size(), 1u);
    EXPECT_EQ(pruned[0].target, "veltrane_agent_server::disk_retention");
    EXPECT_EQ(pruned[0].field("removed"), "3");
    EXPECT_EQ(pruned[0].field("retention_days"), "30");

    // A snapshot path that is not a directory: a debug record, transcripts still swept.
    const auto late = file("root/late.cast", old);
    capture.clear();
    wired_rules(root_ / "root", late).run_pass();
    const auto err = capture.with_event("disk_retention.firewall.err");
    ASSERT_EQ(err.size(), 1u);
    EXPECT_EQ(err[0].level, rmm_base::log::Level::Debug);
    EXPECT_EQ(err[0].target, "veltrane_agent_server::disk_retention");
    EXPECT_FALSE(fs::exists(late));
}

// ---- watchdog pet -------------------------------------------------------------------

struct PetRun {
    std::vector<std::string> log;  // "notify" / "withheld", in order
};

// Runs the pet with a 40 ms period and a 200 ms stall limit until `ticks` outcomes were
// seen; before each outcome `advance(index)` says whether the counter moves. The pet measures
// stalls on a manual clock that moves 50 ms per outcome, so a stall is four outcomes long
// however late the ticks come.
PetRun run_pet(bool gate, int ticks, std::function<bool(int)> advance) {
    auto runtime = rt::Runtime::create();
    EXPECT_TRUE(runtime);
    auto progress = std::make_shared<std::atomic<std::uint64_t>>(0);
    struct Shared {
        std::mutex mu;
        PetRun run;
        std::size_t withheld_seen = 0;
        rmm_base::log::ScopedCapture capture;
        rmm_agent_api::ManualClock clock;
        // Appends the withheld records logged since the last look.
        void sync() {
            const std::size_t n = capture.with_event("daemon.watchdog.withheld").size();
            for (; withheld_seen < n; ++withheld_seen) {
                run.log.push_back("withheld");
                clock.advance(50ms);
            }
        }
    };
    auto shared = std::make_shared<Shared>();
    daemon::PetConfig cfg;
    cfg.period = 40ms;
    cfg.stall_limit = 200ms;
    cfg.time = &shared->clock;
    cfg.notify = [shared] {
        std::lock_guard lock(shared->mu);
        shared->sync();
        shared->run.log.push_back("notify");
        shared->clock.advance(50ms);
    };
    (*runtime)->block_on([](std::shared_ptr<std::atomic<std::uint64_t>> prog, bool g,
                            daemon::PetConfig c, int n, std::function<bool(int)> adv,
                            std::shared_ptr<Shared> sh) -> boost::asio::awaitable<void> {
        auto ex = co_await boost::asio::this_coro::executor;
        auto pet = rt::spawn(ex, daemon::watchdog_pet(prog, g, c));
        std::size_t decided = 0;
        for (int i = 0; i < 500; ++i) {
            co_await rt::sleep(5ms);
            std::lock_guard lock(sh->mu);
            sh->sync();
            for (; decided <= sh->run.log.size(); ++decided) {
                if (adv(static_cast<int>(decided))) prog->fetch_add(1);
            }
            if (static_cast<int>(sh->run.log.size()) >= n) break;
        }
        pet.abort();
    }(progress, gate, cfg, ticks, std::move(advance), shared));
    std::lock_guard lock(shared->mu);
    shared->sync();
    for (const auto& w : shared->capture.with_event("daemon.watchdog.withheld")) {
        EXPECT_EQ(w.level, rmm_base::log::Level::Error);
        EXPECT_EQ(w.field("reason"), "loop stalled");
        EXPECT_EQ(w.message,
                  "control-plane loop appears wedged; withholding WATCHDOG=1 so systemd restarts");
    }
    return shared->run;
}

std::size_t count(const PetRun& r, const std::string& what) {
    return static_cast<std::size_t>(std::count(r.log.begin(), r.log.end(), what));
}

TEST(WatchdogPet, GatedPetWithholdsOnlyAfterTheStallLimit) {
    // Frozen counter: notifications while the stall is below the limit (0, 50, 100 and
    // 150 ms), then only withheld ticks.
    const auto frozen = run_pet(true, 10, [](int) { return false; });
    ASSERT_GE(frozen.log.size(), 10u);
    const auto first_withheld = std::find(frozen.log.begin(), frozen.log.end(), "withheld");
    ASSERT_NE(first_withheld, frozen.log.end());
    EXPECT_EQ(first_withheld - frozen.log.begin(), 4);
    EXPECT_EQ(std::count(first_withheld, frozen.log.end(), "notify"), 0);

    // An advancing counter always pets; so does an ungated pet whatever the counter does.
    const auto moving = run_pet(true, 10, [](int) { return true; });
    EXPECT_EQ(count(moving, "withheld"), 0u);
    const auto ungated = run_pet(false, 10, [](int) { return false; });
    EXPECT_EQ(count(ungated, "withheld"), 0u);
    EXPECT_GE(count(ungated, "notify"), 10u);
}

TEST(WatchdogPet, PetsAgainAtTheFirstTickThatSeesProgress) {
    // Frozen until two withheld ticks were seen, then the counter jumps by one.
    const auto r = run_pet(true, 12, [&](int i) { return i == 9; });
    const auto first_withheld = std::find(r.log.begin(), r.log.end(), "withheld");
    ASSERT_NE(first_withheld, r.log.end());
    EXPECT_GE(std::count(first_withheld, r.log.end(), "notify"), 1)
        << "a notification follows the withheld period once the counter moves";
}

}  // namespace
