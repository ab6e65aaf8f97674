// Disk retention: aged files by extension, an expiring store, the rules of one pass in
// registration order, and the periodic sweeper. The rules here are the agent's own two
// (expired firewall snapshots, then transcripts and recordings) over temporary paths.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/this_coro.hpp>

#include <rmm_base/disk_retention.hpp>
#include <rmm_base/log.hpp>
#include <rmm_base/rt.hpp>

namespace {

namespace fs = std::filesystem;
namespace rt = rmm_base::rt;
namespace dr = rmm_base::disk_retention;
using namespace std::chrono_literals;

const std::vector<std::string> kTranscriptExtensions = {"jsonl", "cast"};

class Retention : public ::testing::Test {
  protected:
    void SetUp() override {
        root_ = fs::temp_directory_path() /
                ("rmm-retention-" + std::to_string(::getpid()) + "-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root_);
        fs::create_directories(root_ / "root" / "scripts" / "nested");
        fs::create_directories(root_ / "root" / "terminals");
        fs::create_directories(root_ / "fw");
    }
    void TearDown() override { fs::remove_all(root_); }

    // A file whose modification time lies `age` in the past.
    fs::path file(const fs::path& rel, std::chrono::seconds age) {
        fs::path p = root_ / rel;
        std::ofstream(p) << "x";
        set_age(p, age);
        return p;
    }
    static void set_age(const fs::path& p, std::chrono::seconds age) {
        const auto t = std::chrono::system_clock::now() - age;
        const auto secs =
            std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
        struct timespec times[2] = {{secs, 0}, {secs, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
    }
    // Firewall snapshots first, then transcripts of root, root/terminals and root/scripts.
    dr::Rules rules(const fs::path& firewall_dir) const {
        const fs::path root = root_ / "root";
        dr::Rules r;
        r.add(dr::expired_entries_rule({.name = "firewall_snapshots",
                                        .dir = firewall_dir,
                                        .max_age = 86400s,
                                        .error_event = "disk_retention.firewall.err"}));
        r.add(dr::old_files_rule({.name = "transcripts",
                                  .dirs = {root, root / "terminals", root / "scripts"},
                                  .extensions = kTranscriptExtensions,
                                  .retention_days = 30,
                                  .pruned_event = "disk_retention.transcripts.pruned"}));
        return r;
    }
    dr::Rules rules() const { return rules(root_ / "fw"); }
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
    rules().run_pass();
    for (const auto& gone : {a, b, c, link})
        EXPECT_FALSE(fs::exists(fs::symlink_status(gone))) << gone;
    for (const auto& kept : {fresh, caps, gz, bare, nested, target})
        EXPECT_TRUE(fs::exists(kept)) << kept;
    const auto pruned = capture.with_event("disk_retention.transcripts.pruned");
    ASSERT_EQ(pruned.size(), 1u);
    EXPECT_EQ(pruned[0].field("removed"), "4");
    EXPECT_EQ(pruned[0].field("retention_days"), "30");

    capture.clear();
    rules().run_pass();  // nothing left to delete: no record
    EXPECT_FALSE(capture.has_event("disk_retention.transcripts.pruned"));
}

TEST_F(Retention, CutoffIsStrictAndMissingDirectoriesCountZero) {
    const auto at_cutoff = file("root/x.jsonl", 30 * kDay - 5s);
    EXPECT_EQ(dr::remove_old_files(root_ / "root", kTranscriptExtensions,
                                   std::chrono::system_clock::now() - 30 * kDay),
              0u);
    EXPECT_TRUE(fs::exists(at_cutoff));
    // Exactly at the cutoff: kept.
    struct stat st {};
    ASSERT_EQ(::lstat(at_cutoff.c_str(), &st), 0);
    const auto mtime =
        std::chrono::system_clock::time_point(std::chrono::seconds(st.st_mtim.tv_sec));
    EXPECT_EQ(dr::remove_old_files(root_ / "root", kTranscriptExtensions, mtime), 0u);
    EXPECT_EQ(dr::remove_old_files(root_ / "root", kTranscriptExtensions, mtime + 1s), 1u);
    EXPECT_EQ(dr::remove_old_files(root_ / "nowhere", kTranscriptExtensions,
                                   std::chrono::system_clock::now()),
              0u);
}

// Reads that fail in the middle of a listing skip one entry each; the entries after them
// are still swept. A listing that only ever fails is given up.
TEST_F(Retention, AnEntryThatCannotBeReadIsSkippedAndTheListingGoesOn) {
    const auto a = file("root/a.jsonl", 40 * kDay);
    const auto b = file("root/b.cast", 40 * kDay);
    const auto c = file("root/c.jsonl", 40 * kDay);
    using Kind = dr::ListStep::Kind;
    std::vector<dr::ListStep> steps = {{Kind::Failed, {}},      {Kind::Name, "a.jsonl"},
                                       {Kind::Failed, {}},      {Kind::Failed, {}},
                                       {Kind::Name, "b.cast"},  {Kind::Failed, {}},
                                       {Kind::Name, "c.jsonl"}, {Kind::End, {}}};
    std::size_t at = 0;
    const auto listing = [&] { return steps.at(at++); };
    EXPECT_EQ(dr::remove_old_entries(root_ / "root", listing, kTranscriptExtensions,
                                     std::chrono::system_clock::now() - 30 * kDay),
              3u);
    for (const auto& gone : {a, b, c}) EXPECT_FALSE(fs::exists(gone)) << gone;

    int reads = 0;
    const auto dead = [&] {
        ++reads;
        return dr::ListStep{Kind::Failed, {}};
    };
    EXPECT_EQ(dr::remove_old_entries(root_ / "root", dead, kTranscriptExtensions,
                                     std::chrono::system_clock::now()),
              0u);
    EXPECT_EQ(reads, dr::kMaxFailedReadsInARow);
}

TEST_F(Retention, FirewallSnapshotsAndFailingCleanup) {
    const auto old_snap = file("fw/snap-old", 2 * kDay);
    const auto new_snap = file("fw/snap-new", 3600s);
    EXPECT_TRUE(dr::remove_expired_entries(root_ / "fw", kDay));
    EXPECT_FALSE(fs::exists(old_snap));
    EXPECT_TRUE(fs::exists(new_snap));
    EXPECT_TRUE(dr::remove_expired_entries(root_ / "absent", kDay));

    // A snapshot "directory" that is a file: status readable, listing fails. The failure
    // is a debug record and transcripts are still swept in the same pass.
    const auto not_dir = file("fw-file", 0s);
    const auto old = file("root/old.cast", 40 * kDay);
    rmm_base::log::ScopedCapture capture;
    rules(not_dir).run_pass();
    const auto err = capture.with_event("disk_retention.firewall.err");
    ASSERT_EQ(err.size(), 1u);
    EXPECT_EQ(err[0].level, rmm_base::log::Level::Debug);
    EXPECT_EQ(err[0].target, dr::kLogTarget);
    EXPECT_NE(err[0].field("error").value_or("").find("(os error 20)"), std::string::npos);
    EXPECT_FALSE(fs::exists(old));
}

TEST_F(Retention, TaskSweepsAtOnceAndStopsOnCancel) {
    auto runtime = rt::Runtime::create();
    ASSERT_TRUE(runtime);
    const auto old = file("root/first.jsonl", 40 * kDay);
    rt::CancellationToken token;
    const bool stopped = (*runtime)->block_on([](dr::Rules r, rt::CancellationToken tok,
                                                 fs::path watched) -> boost::asio::awaitable<bool> {
        auto ex = co_await boost::asio::this_coro::executor;
        auto task = dr::spawn_sweeper(ex, std::move(r), {.period = 50ms}, tok);
        for (int i = 0; i < 200 && fs::exists(watched); ++i) co_await rt::sleep(10ms);
        tok.cancel();
        const bool ended = co_await task.join_for(5s);
        co_return ended;
    }(rules(), token, old));
    EXPECT_TRUE(stopped);
    EXPECT_FALSE(fs::exists(old));
}

}  // namespace
