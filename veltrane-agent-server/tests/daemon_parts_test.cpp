// The disk-retention rules the daemon's modules register and the watchdog pet.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <rmm_base/log.hpp>
#include <rmm_base/rt.hpp>
#include <rmm_base/rt/stepped_clock.hpp>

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

// The pet runs on a loop only the test runs, and its ticks fall due on a clock the test steps:
// each step of one period gives one tick, and once the loop has run every ready handler the
// tick's outcome is in and the pet waits for the next. Between two outcomes the pet is still,
// so the counter moves exactly where the test says, however late the machine runs the test.
class PetStage {
  public:
    // A 40 ms period and a 200 ms stall limit.
    explicit PetStage(bool gate) {
        daemon::PetConfig cfg;
        cfg.period = kPeriod;
        cfg.stall_limit = 200ms;
        cfg.time = &clock_;
        cfg.notify = [this] { log_.push_back("notify"); };
        pet_ = rt::spawn(io_.get_executor(), daemon::watchdog_pet(progress_, gate, cfg));
        // The first tick falls due at once and only records the counter.
        settle();
        EXPECT_TRUE(log_.empty());
    }
    ~PetStage() {
        pet_.abort();
        settle();
        EXPECT_TRUE(pet_.is_finished());
    }
    PetStage(const PetStage&) = delete;
    PetStage& operator=(const PetStage&) = delete;

    void move_counter() { progress_->fetch_add(1); }
    // Steps the clock one period on: the tick that falls due gives exactly one outcome.
    void tick() {
        const std::size_t before = log_.size();
        clock_.advance(kPeriod);
        settle();
        const auto withheld = capture_.with_event("daemon.watchdog.withheld");
        for (; withheld_seen_ < withheld.size(); ++withheld_seen_) {
            const auto& w = withheld[withheld_seen_];
            EXPECT_EQ(w.level, rmm_base::log::Level::Error);
            EXPECT_EQ(w.field("reason"), "loop stalled");
            EXPECT_EQ(w.message,
                      "control-plane loop appears wedged; withholding WATCHDOG=1 so systemd "
                      "restarts");
            log_.push_back("withheld");
        }
        EXPECT_EQ(log_.size(), before + 1) << "one outcome per tick";
    }
    const std::vector<std::string>& log() const { return log_; }

    static constexpr std::chrono::milliseconds kPeriod{40};

  private:
    void settle() {
        io_.restart();
        io_.poll();
    }

    rmm_base::log::ScopedCapture capture_;
    rt::SteppedClock clock_;
    std::shared_ptr<std::atomic<std::uint64_t>> progress_ =
        std::make_shared<std::atomic<std::uint64_t>>(0);
    std::vector<std::string> log_;  // "notify" / "withheld", in order
    std::size_t withheld_seen_ = 0;
    rt::TaskHandle<void> pet_;
    // The loop is declared last, so that the pet still on it goes first.
    boost::asio::io_context io_{1};
};

// Runs the pet for `ticks` ticks after the first; before tick i `advance(i)` says whether the
// counter moves since the tick before it (or since the first tick, which only records it).
std::vector<std::string> run_pet(bool gate, int ticks, const std::function<bool(int)>& advance) {
    PetStage stage(gate);
    for (int i = 0; i < ticks; ++i) {
        if (advance(i)) stage.move_counter();
        stage.tick();
    }
    return stage.log();
}

// Outcomes written as runs: {{4, "notify"}, {6, "withheld"}} is four notifications, then six
// withheld ticks.
std::vector<std::string> runs(std::initializer_list<std::pair<std::size_t, const char*>> parts) {
    std::vector<std::string> out;
    for (const auto& [n, what] : parts) out.insert(out.end(), n, what);
    return out;
}

TEST(WatchdogPet, GatedPetWithholdsOnlyAfterTheStallLimit) {
    // Frozen counter: notifications while the stall is below the limit (40 to 160 ms), then
    // only withheld ticks, from the tick at which it reaches 200 ms.
    EXPECT_EQ(run_pet(true, 10, [](int) { return false; }), runs({{4, "notify"}, {6, "withheld"}}));

    // An advancing counter always pets; so does an ungated pet whatever the counter does.
    EXPECT_EQ(run_pet(true, 10, [](int) { return true; }), runs({{10, "notify"}}));
    EXPECT_EQ(run_pet(false, 10, [](int) { return false; }), runs({{10, "notify"}}));
}

TEST(WatchdogPet, PetsAgainAtTheFirstTickThatSeesProgress) {
    // Frozen through five withheld ticks, then the counter moves by one: the next tick pets, and
    // so do the ones after it while the new stall is below the limit. The stall is counted
    // afresh from that tick, and withheld again once it reaches the limit.
    EXPECT_EQ(run_pet(true, 15, [](int i) { return i == 9; }),
              runs({{4, "notify"}, {5, "withheld"}, {5, "notify"}, {1, "withheld"}}));
}

}  // namespace
