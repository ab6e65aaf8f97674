// Disk retention and the watchdog pet.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <algorithm>
#include <chrono>
#include <functional>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <rmm_base/log.hpp>
#include <rmm_base/rt.hpp>

#include "veltrane_agent_server/daemon/pet.hpp"
#include "veltrane_agent_server/disk_retention.hpp"

namespace {

namespace fs = std::filesystem;
namespace rt = rmm_base::rt;
namespace dr = veltrane_agent_server::disk_retention;
namespace daemon = veltrane_agent_server::cli::daemon;
using namespace std::chrono_literals;

class Retention : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = fs::temp_directory_path() /
                ("vas-retention-" + std::to_string(::getpid()) + "-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root_);
        fs::create_directories(root_ / "root" / "scripts" / "nested");
        fs::create_directories(root_ / "root" / "terminals");
        fs::create_directories(root_ / "fw");
    }
    void TearDown() override { fs::remove_all(root_); }

    // A file whose modification time lies `age` in the past.
    fs::path file(const fs::path& rel, std::chrono::seconds age) {
        const fs::path p = root_ / rel;
        std::ofstream(p) << "x";
        set_age(p, age);
        return p;
    }
    static void set_age(const fs::path& p, std::chrono::seconds age) {
        const auto t = std::chrono::system_clock::now() - age;
        const auto secs = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
        struct timespec times[2] = {{secs, 0}, {secs, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
    }
    dr::DiskRetentionConfig config() const {
        return {.root = root_ / "root", .firewall_snapshot_dir = root_ / "fw", .period = 50ms};
    }
    fs::path root_;
};

constexpr auto kDay = std::chrono::seconds(86400);

TEST_F(Retention, SweepDeletesOnlyOldTranscriptsAndRecordings) {
    const auto old = 31 * kDay;
    const auto a = file("root/a.jsonl", old);
    const auto b = file("root/terminals/b.cast", old);
    const auto c = file("root/scripts/c.jsonl", old);
    const auto fresh = file("root/scripts/fresh.jsonl", 29 * kDay);
    const auto caps = file("root/scripts/CAPS.JSONL", old);
    const auto gz = file("root/scripts/d.jsonl.gz", old);
    const auto bare = file("root/scripts/.jsonl", old);
    const auto nested = file("root/scripts/nested/e.jsonl", old);
    // An old link named like a recording: the link goes, its target stays.
    const auto target = file("target.txt", old);
    const fs::path link = root_ / "root" / "terminals" / "link.cast";
    fs::create_symlink(target, link);
    set_age(link, old);

    rmm_base::log::ScopedCapture capture;
    dr::run_sweep(config());
    for (const auto& gone : {a, b, c, link}) EXPECT_FALSE(fs::exists(fs::symlink_status(gone))) << gone;
    for (const auto& kept : {fresh, caps, gz, bare, nested, target}) EXPECT_TRUE(fs::exists(kept)) << kept;
    const auto pruned = capture.with_event("disk_retention.transcripts.pruned");
    ASSERT_EQ(pruned.size(), 1u);
    EXPECT_EQ(pruned[0].field("removed"), "4");
    EXPECT_EQ(pruned[0].field("retention_days"), "30");

    capture.clear();
    dr::run_sweep(config());  // nothing left to delete: no record
    EXPECT_FALSE(capture.has_event("disk_retention.transcripts.pruned"));
}

TEST_F(Retention, CutoffIsStrictAndMissingDirectoriesCountZero) {
    const auto at_cutoff = file("root/x.jsonl", 30 * kDay - 5s);
    EXPECT_EQ(dr::sweep_old_transcripts(root_ / "root", std::chrono::system_clock::now() - 30 * kDay), 0u);
    EXPECT_TRUE(fs::exists(at_cutoff));
    // Exactly at the cutoff: kept.
    struct stat st {};
    ASSERT_EQ(::lstat(at_cutoff.c_str(), &st), 0);
    const auto mtime = std::chrono::system_clock::time_point(std::chrono::seconds(st.st_mtim.tv_sec));
    EXPECT_EQ(dr::sweep_old_transcripts(root_ / "root", mtime), 0u);
    EXPECT_EQ(dr::sweep_old_transcripts(root_ / "root", mtime + 1s), 1u);
    EXPECT_EQ(dr::sweep_old_transcripts(root_ / "nowhere", std::chrono::system_clock::now()), 0u);
}

TEST_F(Retention, FirewallSnapshotsAndFailingCleanup) {
    const auto old_snap = file("fw/snap-old", 2 * kDay);
    const auto new_snap = file("fw/snap-new", 3600s);
    EXPECT_TRUE(dr::cleanup_expired_snapshots(root_ / "fw"));
    EXPECT_FALSE(fs::exists(old_snap));
    EXPECT_TRUE(fs::exists(new_snap));
    EXPECT_TRUE(dr::cleanup_expired_snapshots(root_ / "absent"));

    // A snapshot "directory" that is a file: status readable, listing fails. The failure
    // is a debug record and transcripts are still swept in the same pass.
    const auto not_dir = file("fw-file", 0s);
    const auto old = file("root/old.cast", 40 * kDay);
    auto cfg = config();
    cfg.firewall_snapshot_dir = not_dir;
    rmm_base::log::ScopedCapture capture;
    dr::run_sweep(cfg);
    const auto err = capture.with_event("disk_retention.firewall.err");
    ASSERT_EQ(err.size(), 1u);
    EXPECT_EQ(err[0].level, rmm_base::log::Level::Debug);
    EXPECT_NE(err[0].field("error").value_or("").find("(os error 20)"), std::string::npos);
    EXPECT_FALSE(fs::exists(old));
}

TEST_F(Retention, TaskSweepsAtOnceAndStopsOnCancel) {
    auto runtime = rt::Runtime::create();
    ASSERT_TRUE(runtime);
    const auto old = file("root/first.jsonl", 40 * kDay);
    rt::CancellationToken token;
    const bool stopped = (*runtime)->block_on([](dr::DiskRetentionConfig cfg, rt::CancellationToken tok,
                                                 fs::path watched) -> boost::asio::awaitable<bool> {
        auto ex = co_await boost::asio::this_coro::executor;
        auto task = dr::spawn_disk_retention(ex, cfg, tok);
        for (int i = 0; i < 200 && fs::exists(watched); ++i) co_await rt::sleep(10ms);
        tok.cancel();
        const bool ended = co_await task.join_for(5s);
        co_return ended;
    }(config(), token, old));
    EXPECT_TRUE(stopped);
    EXPECT_FALSE(fs::exists(old));
}

// ---- watchdog pet -------------------------------------------------------------------

struct PetRun {
    std::vector<std::string> log;  // "notify" / "withheld", in order
};

// Runs the pet with a 40 ms period and a 200 ms stall limit until `ticks` outcomes were
// seen; before each outcome `advance(index)` says whether the counter moves.
PetRun run_pet(bool gate, int ticks, std::function<bool(int)> advance) {
    auto runtime = rt::Runtime::create();
    EXPECT_TRUE(runtime);
    auto progress = std::make_shared<std::atomic<std::uint64_t>>(0);
    struct Shared {
        std::mutex mu;
        PetRun run;
        std::size_t withheld_seen = 0;
        rmm_base::log::ScopedCapture capture;
        // Appends the withheld records logged since the last look.
        void sync() {
            const std::size_t n = capture.with_event("daemon.watchdog.withheld").size();
            for (; withheld_seen < n; ++withheld_seen) run.log.push_back("withheld");
        }
    };
    auto shared = std::make_shared<Shared>();
    daemon::PetConfig cfg;
    cfg.period = 40ms;
    cfg.stall_limit = 200ms;
    cfg.notify = [shared] {
        std::lock_guard lock(shared->mu);
        shared->sync();
        shared->run.log.push_back("notify");
    };
    (*runtime)->block_on([](std::shared_ptr<std::atomic<std::uint64_t>> prog, bool g, daemon::PetConfig c, int n,
                            std::function<bool(int)> adv, std::shared_ptr<Shared> sh) -> boost::asio::awaitable<void> {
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
    }(progress, gate, cfg, ticks, advance, shared));
    std::lock_guard lock(shared->mu);
    shared->sync();
    for (const auto& w : shared->capture.with_event("daemon.watchdog.withheld")) {
        EXPECT_EQ(w.level, rmm_base::log::Level::Error);
        EXPECT_EQ(w.field("reason"), "loop stalled");
        EXPECT_EQ(w.message, "control-plane loop appears wedged; withholding WATCHDOG=1 so systemd restarts");
    }
    return shared->run;
}

std::size_t count(const PetRun& r, const std::string& what) {
    return static_cast<std::size_t>(std::count(r.log.begin(), r.log.end(), what));
}

TEST(WatchdogPet, GatedPetWithholdsOnlyAfterTheStallLimit) {
    // Frozen counter: a few notifications (elapsed below the limit), then only withheld
    // ticks.
    const auto frozen = run_pet(true, 10, [](int) { return false; });
    ASSERT_GE(frozen.log.size(), 10u);
    EXPECT_GE(count(frozen, "notify"), 2u);
    const auto first_withheld = std::find(frozen.log.begin(), frozen.log.end(), "withheld");
    ASSERT_NE(first_withheld, frozen.log.end());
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
