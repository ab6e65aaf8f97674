// The outbound queue on a real SQLite file, checked with the sqlite3 program as an
// independent reader and writer.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <rmm_base/log.hpp>
#include <rmm_base/metrics.hpp>

#include "rmm_telemetry_cache/migrations.hpp"
#include "rmm_telemetry_cache/queue.hpp"
#include "rmm_telemetry_cache/retention.hpp"

namespace fs = std::filesystem;
using namespace rmm_telemetry_cache;
using rmm_telemetry_cache::queue::kDeadLetterMarker;

namespace {

// ---- crash child: re-executed copy of this binary that writes until it is killed ----
// Protocol on stdout: "E <id> <payload>" after an enqueue returned, "A <id>" after an ack
// returned. Never returns.
[[noreturn]] void crash_child(const char* path) {
    auto q = Queue::open(path);
    if (!q) _exit(3);
    std::uint64_t n = 0;
    for (;;) {
        std::vector<std::int64_t> ids;
        for (int i = 0; i < 10; ++i) {
            std::string payload = "row-" + std::to_string(n++);
            auto id = q->enqueue("alerts", std::string_view(payload));
            if (!id) _exit(4);
            std::printf("E %lld %s\n", static_cast<long long>(*id), payload.c_str());
        }
        auto batch = q->drain_batch(5);
        if (!batch) _exit(5);
        std::vector<std::uint64_t> ack;
        for (const auto& it : *batch) ack.push_back(static_cast<std::uint64_t>(it.id));
        if (!q->ack(ack)) _exit(6);
        for (auto id : ack) std::printf("A %llu\n", static_cast<unsigned long long>(id));
        std::fflush(stdout);
    }
}

struct CrashChildHook {
    CrashChildHook() {
        if (const char* p = std::getenv("RMM_QUEUE_TEST_CRASH_CHILD")) crash_child(p);
    }
} crash_child_hook;

class TempDir {
  public:
    TempDir() {
        std::string tmpl = (fs::temp_directory_path() / "queue-test-XXXXXX").string();
        if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
        path_ = tmpl;
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

  private:
    fs::path path_;
};

// Runs the sqlite3 program on the file and returns its standard output.
std::string sqlite_cli(const fs::path& db, const std::string& sql) {
    std::string cmd = "sqlite3 -batch '" + db.string() + "' \"" + sql + "\" 2>&1";
    FILE* p = ::popen(cmd.c_str(), "r");
    EXPECT_NE(p, nullptr);
    std::string out;
    std::array<char, 4096> buf{};
    size_t n;
    while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
    ::pclose(p);
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

std::vector<std::int64_t> ids_of(const std::vector<QueueItem>& items) {
    std::vector<std::int64_t> out;
    for (const auto& i : items) out.push_back(i.id);
    return out;
}

class QueueTest : public ::testing::Test {
  protected:
    fs::path db() const { return dir_.path() / "telemetry.db"; }
    Queue open() {
        auto q = Queue::open(db());
        EXPECT_TRUE(q.has_value()) << (q ? "" : q.error().to_string());
        return std::move(*q);
    }
    std::int64_t add(Queue& q, std::string_view payload) {
        auto id = q.enqueue("alerts", payload);
        EXPECT_TRUE(id.has_value());
        return id.value_or(-1);
    }
    TempDir dir_;
};

TEST_F(QueueTest, NewFileGetsSchemaVersionOneAndWalAndReopenRunsNoMigration) {
    rmm_base::log::ScopedCapture cap;
    { auto q = open(); }
    EXPECT_EQ(sqlite_cli(db(), "PRAGMA user_version"), "1");
    EXPECT_EQ(sqlite_cli(db(), "PRAGMA journal_mode"), "wal");
    EXPECT_EQ(sqlite_cli(db(), "SELECT name FROM sqlite_master WHERE type='index'"),
              "idx_unflushed");
    auto applied = cap.with_event("cache.migration.applied");
    ASSERT_EQ(applied.size(), 1u);
    EXPECT_EQ(applied[0].field("from"), "0");
    EXPECT_EQ(applied[0].field("to"), "1");
    EXPECT_EQ(applied[0].message, "telemetry_queue schema migrated");

    cap.clear();
    { auto q = open(); }
    EXPECT_FALSE(cap.has_event("cache.migration.applied"));
}

TEST_F(QueueTest, HigherSchemaVersionIsUsedWithoutRunningAnySchemaStatement) {
    sqlite_cli(db(), "PRAGMA user_version = 5");
    auto q = Queue::open(db());
    ASSERT_TRUE(q.has_value());
    EXPECT_EQ(sqlite_cli(db(), "SELECT count(*) FROM sqlite_master"), "0");
    // Without the table, operations fail with the SQLite description.
    auto d = q->drain_batch(1);
    ASSERT_FALSE(d.has_value());
    EXPECT_EQ(d.error().to_string(), "cache error: sqlite: no such table: telemetry_queue");
}

TEST(MigrationGuard, RefusesDestructiveKeywordsInAnyLetterCase) {
    struct Case {
        std::string text;
        std::string keyword;
    };
    const std::vector<Case> cases = {
        {"drop table x;", "DROP TABLE"},
        {"ALTER TABLE t DROP COLUMN c;", "DROP COLUMN"},
        {"Drop Index i;", "DROP INDEX"},
        {"alter table telemetry_queue drop c;", "ALTER TABLE telemetry_queue DROP"},
        {"TRUNCATE t;", "TRUNCATE"},
        {"DROP TABLE a; TRUNCATE b;", "DROP TABLE"},  // first in the fixed order wins
    };
    for (const auto& c : cases) {
        auto r = migrations::check_additive(c.text);
        ASSERT_FALSE(r.has_value()) << c.text;
        EXPECT_EQ(r.error().to_string(), "cache error: migration contains destructive keyword `" +
                                             c.keyword + "`; only additive migrations are allowed");
    }
    EXPECT_TRUE(migrations::check_additive(migrations::kMigration1).has_value());
}

TEST_F(QueueTest, FailingMigrationIsRolledBackAndKeepsTheVersion) {
    auto conn = sqlite::Connection::open(db().string(), 0x2 | 0x4);  // READWRITE | CREATE
    ASSERT_TRUE(conn.has_value());
    auto r = migrations::apply_migration(*conn, 0, 1, "CREATE TABLE a (x INTEGER);\nNOT SQL;");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_string().rfind("cache error: sqlite: ", 0), 0u) << r.error().to_string();
    EXPECT_EQ(migrations::current_version(*conn).value(), 0);
    EXPECT_EQ(sqlite_cli(db(), "SELECT count(*) FROM sqlite_master"), "0");
}

TEST_F(QueueTest, OpenErrorsAreCacheErrors) {
    auto r = Queue::open(dir_.path());  // a directory
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_string().rfind("cache error: sqlite: ", 0), 0u);
    auto nul = Queue::open(std::string("a\0b", 3));
    ASSERT_FALSE(nul.has_value());
    EXPECT_EQ(nul.error().to_string().rfind("cache error: sqlite: ", 0), 0u);
}

TEST_F(QueueTest, ANonDatabaseInPlaceIsSetAsideWhenAskedAndAFreshQueueOpens) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> plant;
    };
    const Case cases[] = {
        {"garbage",
         [](const fs::path& p) {
             std::ofstream(p) << std::string(8192, 'x');
             std::ofstream(p.string() + "-wal") << "junk";
         }},
        {"fifo", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir_.path());
        fs::create_directories(dir_.path());
        c.plant(db());
        if (std::string(c.name) == "garbage") {
            auto refused = Queue::open(db());
            ASSERT_FALSE(refused.has_value());  // the option is off by default
            c.plant(db());                      // SQLite dropped the -wal on its way out
        }
        rmm_base::log::ScopedCapture cap;
        queue::OpenOptions opts;
        opts.set_aside_corrupt = true;
        auto q = Queue::open(db(), opts);
        ASSERT_TRUE(q.has_value()) << q.error().to_string();
        EXPECT_TRUE(q->enqueue("alerts", "fresh").has_value());
        EXPECT_EQ(q->depth().value(), 1u);
        auto ev = cap.with_event("cache.open.set_aside");
        ASSERT_EQ(ev.size(), 1u);
        EXPECT_EQ(ev[0].level, rmm_base::log::Level::Error);
        const std::string moved = ev[0].field("moved_to").value_or("");
        EXPECT_EQ(moved.rfind(db().string() + ".corrupt-", 0), 0u) << moved;
        EXPECT_TRUE(fs::exists(fs::symlink_status(moved))) << moved;
        if (std::string(c.name) == "garbage") {
            EXPECT_TRUE(fs::exists(moved + "-wal"));
        }
        EXPECT_TRUE(fs::is_regular_file(db()));
    }
}

TEST_F(QueueTest, DrainReturnsOldestFirstAndIdOrderOnEqualTimes) {
    auto q = open();
    std::string bytes("\x00\x01\xff payload", 11);
    const auto a = add(q, bytes), b = add(q, "b"), c = add(q, "c");
    // b and c get the same time, a a later one.
    sqlite_cli(db(), "UPDATE telemetry_queue SET enqueued_at = 1000 WHERE id IN (" +
                         std::to_string(b) + "," + std::to_string(c) +
                         "); UPDATE telemetry_queue SET enqueued_at = 2000 WHERE id = " +
                         std::to_string(a));
    auto items = q.drain_batch(10).value();
    EXPECT_EQ(ids_of(items), (std::vector<std::int64_t>{b, c, a}));
    EXPECT_EQ(items[2].payload, std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
    EXPECT_EQ(items[2].kind, "alerts");
    EXPECT_EQ(items[2].retry_count, 0u);
    EXPECT_EQ(items[0].enqueued_at, 1000);
    EXPECT_EQ(ids_of(q.drain_batch(2).value()), (std::vector<std::int64_t>{b, c}));
    EXPECT_EQ(q.snapshot(10).value(), items);  // nothing was marked
    EXPECT_EQ(q.depth().value(), 3u);
}

TEST_F(QueueTest, ZeroLimitDoesNotTouchTheFile) {
    auto q = open();
    sqlite_cli(db(), "DROP TABLE telemetry_queue");
    EXPECT_TRUE(q.drain_batch(0).value().empty());
    EXPECT_TRUE(q.snapshot(0).value().empty());
    EXPECT_FALSE(q.drain_batch(1).has_value());
}

TEST_F(QueueTest, UnreadableRowsBecomeDeadLettersAndTheDrainGoesOn) {
    rmm_base::log::ScopedCapture cap;
    auto q = open();
    const auto good = add(q, "ok");
    // Older than the good row, so drained first: a text payload, a text retry count.
    sqlite_cli(db(),
               "INSERT INTO telemetry_queue (id, enqueued_at, kind, payload, retry_count) VALUES "
               "(100, 1, 'k', 'text, not bytes', 0), (101, 2, 'k', x'01', 'many')");
    auto r = q.drain_batch(10);
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    EXPECT_EQ(ids_of(*r), (std::vector<std::int64_t>{good}));
    auto dead = cap.with_event("cache.dead_letter");
    ASSERT_EQ(dead.size(), 2u);
    EXPECT_EQ(dead[0].field("id"), "100");
    EXPECT_EQ(dead[1].field("id"), "101");
    EXPECT_EQ(dead[0].field("reason"), "unreadable_row");
    EXPECT_EQ(sqlite_cli(db(), "SELECT id FROM telemetry_queue WHERE flushed_at = " +
                                   std::to_string(kDeadLetterMarker) + " ORDER BY id"),
              "100\n101");
    // Once set aside they are never read again.
    EXPECT_EQ(ids_of(q.drain_batch(10).value()), (std::vector<std::int64_t>{good}));
    EXPECT_EQ(cap.with_event("cache.dead_letter").size(), 2u);
    EXPECT_EQ(q.depth().value(), 1u);
}

TEST_F(QueueTest, AckMarksOnlyWaitingRowsAcrossChunksAndIgnoresOutOfRangeIds) {
    rmm_base::metrics::ScopedRecorder rec;
    rmm_base::log::ScopedCapture cap;
    auto q = open();
    std::vector<std::uint64_t> ids;
    for (int i = 0; i < 1901; ++i) ids.push_back(static_cast<std::uint64_t>(add(q, "r")));
    const auto keep = add(q, "waiting");
    // A dead letter listed in an ack stays a dead letter.
    sqlite_cli(db(), "UPDATE telemetry_queue SET flushed_at = 9223372036854775807 WHERE id = " +
                         std::to_string(ids[0]));
    ids.push_back(9223372036854775808ull);  // above the signed range: matches nothing
    ASSERT_TRUE(q.ack(ids).has_value());
    EXPECT_EQ(ids_of(q.drain_batch(10).value()), (std::vector<std::int64_t>{keep}));
    EXPECT_EQ(sqlite_cli(db(), "SELECT flushed_at FROM telemetry_queue WHERE id = " +
                                   std::to_string(ids[0])),
              "9223372036854775807");
    EXPECT_EQ(sqlite_cli(db(),
                         "SELECT count(*) FROM telemetry_queue WHERE flushed_at IS NOT NULL AND "
                         "flushed_at < 9223372036854775807"),
              "1900");
    EXPECT_EQ(rec.counter_value("veltrane_telemetry_cache_acks_total"), 1902u);  // ids given
    EXPECT_EQ(rec.counter_value("veltrane_telemetry_cache_enqueues_total"), 1902u);
    EXPECT_EQ(rec.gauge_value("veltrane_telemetry_cache_depth"), 1.0);
    auto acks = cap.with_event("cache.ack");
    ASSERT_EQ(acks.size(), 1u);
    EXPECT_EQ(acks[0].field("count"), "1902");

    // Empty lists: no SQL, no metric, no record.
    cap.clear();
    ASSERT_TRUE(q.ack({}).has_value());
    EXPECT_TRUE(q.mark_retry({}).value().empty());
    EXPECT_EQ(rec.counter_value("veltrane_telemetry_cache_acks_total"), 1902u);
    EXPECT_TRUE(cap.records().empty());
}

TEST_F(QueueTest, RetryCapTurnsTheTenthRejectionIntoADeadLetter) {
    rmm_base::metrics::ScopedRecorder rec;
    rmm_base::log::ScopedCapture cap;
    auto q = open();
    const auto id = static_cast<std::uint64_t>(add(q, "x"));
    const auto acked = static_cast<std::uint64_t>(add(q, "y"));
    ASSERT_TRUE(q.ack(std::vector<std::uint64_t>{acked}).has_value());

    // The same id twice counts twice; the acknowledged row is untouched.
    auto r = q.mark_retry(std::vector<std::uint64_t>{id, id, acked, 9223372036854775808ull});
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(r->empty());
    for (int i = 0; i < 7; ++i) ASSERT_TRUE(q.mark_retry(std::vector<std::uint64_t>{id})->empty());
    auto items = q.drain_batch(5).value();
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].retry_count, 9u);
    EXPECT_EQ(sqlite_cli(db(), "SELECT retry_count FROM telemetry_queue WHERE id = " +
                                   std::to_string(acked)),
              "0");

    auto dead = q.mark_retry(std::vector<std::uint64_t>{id}).value();
    ASSERT_EQ(dead.size(), 1u);
    EXPECT_EQ(dead[0].first, id);
    EXPECT_EQ(dead[0].second.to_string(), "max_retries_exceeded(10)");
    EXPECT_TRUE(q.drain_batch(5).value().empty());
    EXPECT_EQ(q.depth().value(), 0u);
    EXPECT_EQ(rec.gauge_value("veltrane_telemetry_cache_depth"), 0.0);
    // Further rejections of a dead letter change nothing.
    EXPECT_TRUE(q.mark_retry(std::vector<std::uint64_t>{id}).value().empty());
    EXPECT_EQ(sqlite_cli(db(), "SELECT retry_count, flushed_at FROM telemetry_queue WHERE id = " +
                                   std::to_string(id)),
              "10|9223372036854775807");

    EXPECT_EQ(cap.with_event("cache.retry_increment").size(), 9u);
    auto dl = cap.with_event("cache.dead_letter");
    ASSERT_EQ(dl.size(), 1u);
    EXPECT_EQ(dl[0].message, "row exceeded retry cap; moved to dead-letter");
    EXPECT_EQ(dl[0].field("retries"), "10");
    EXPECT_EQ(dl[0].field("reason"), "max_retries_exceeded(10)");
    // The queue itself never counts rejections or dead letters (the flusher does).
    EXPECT_EQ(rec.counter_value("veltrane_telemetry_cache_retry_increments_total"), 0u);
    EXPECT_EQ(rec.counter_value("veltrane_telemetry_cache_dead_letters_total"), 0u);
}

TEST_F(QueueTest, FailingMarkRetryLeavesNothingBehind) {
    auto q = open();
    const auto a = static_cast<std::uint64_t>(add(q, "a"));
    const auto b = static_cast<std::uint64_t>(add(q, "b"));
    // Reading b's count fails: the trigger aborts the second increment.
    sqlite_cli(db(),
               "CREATE TRIGGER t BEFORE UPDATE OF retry_count ON telemetry_queue WHEN OLD.id = " +
                   std::to_string(b) + " BEGIN SELECT RAISE(ABORT, 'refused'); END");
    auto r = q.mark_retry(std::vector<std::uint64_t>{a, b});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_string(), "cache error: sqlite: refused");
    EXPECT_EQ(sqlite_cli(db(), "SELECT retry_count FROM telemetry_queue ORDER BY id"), "0\n0");
}

TEST_F(QueueTest, PruneDeletesOnlyOldAcknowledgedRows) {
    auto q = open();
    const auto old_acked = add(q, "old");
    const auto new_acked = add(q, "new");
    const auto waiting = add(q, "waiting");
    const auto dead = add(q, "dead");
    const auto day_ms = std::int64_t{86'400'000};
    const auto now = queue::now_ms();
    sqlite_cli(db(),
               "UPDATE telemetry_queue SET flushed_at = " + std::to_string(now - 8 * day_ms) +
                   " WHERE id = " + std::to_string(old_acked) +
                   "; UPDATE telemetry_queue SET flushed_at = " + std::to_string(now - 6 * day_ms) +
                   " WHERE id = " + std::to_string(new_acked) +
                   "; UPDATE telemetry_queue SET flushed_at = 9223372036854775807, enqueued_at = 0 "
                   "WHERE id = " +
                   std::to_string(dead));
    rmm_base::log::ScopedCapture cap;
    EXPECT_EQ(q.prune(7).value(), 1u);
    EXPECT_EQ(q.prune(7).value(), 0u);
    ASSERT_EQ(cap.with_event("cache.prune").size(), 1u);
    EXPECT_EQ(cap.with_event("cache.prune")[0].field("retention_days"), "7");
    EXPECT_EQ(q.prune(18446744073709551615ull).value(), 0u);  // product overflows: cutoff 0
    EXPECT_EQ(q.prune(0).value(), 1u);                        // everything acknowledged before now
    EXPECT_EQ(sqlite_cli(db(), "SELECT id FROM telemetry_queue ORDER BY id"),
              std::to_string(waiting) + "\n" + std::to_string(dead));
}

TEST_F(QueueTest, PruneDeadLettersKeepsTheHighestIds) {
    auto q = open();
    std::vector<std::int64_t> ids;
    for (int i = 0; i < 5; ++i) ids.push_back(add(q, "d"));
    const auto waiting = add(q, "w");
    sqlite_cli(db(), "UPDATE telemetry_queue SET flushed_at = 9223372036854775807 WHERE id <> " +
                         std::to_string(waiting));
    rmm_base::log::ScopedCapture cap;
    EXPECT_EQ(q.prune_dead_letters(3).value(), 2u);
    EXPECT_EQ(
        sqlite_cli(
            db(),
            "SELECT id FROM telemetry_queue WHERE flushed_at = 9223372036854775807 ORDER BY id"),
        std::to_string(ids[2]) + "\n" + std::to_string(ids[3]) + "\n" + std::to_string(ids[4]));
    ASSERT_EQ(cap.with_event("cache.dead_letter.pruned").size(), 1u);
    EXPECT_EQ(cap.with_event("cache.dead_letter.pruned")[0].level, rmm_base::log::Level::Warn);
    EXPECT_EQ(q.prune_dead_letters(0).value(), 3u);
    EXPECT_EQ(q.depth().value(), 1u);
}

TEST_F(QueueTest, VacuumRunsWhenFreeBytesReachTheThreshold) {
    auto q = open();
    std::string big(4000, 'x');
    for (int i = 0; i < 300; ++i) add(q, big);
    sqlite_cli(db(), "DELETE FROM telemetry_queue; PRAGMA wal_checkpoint(TRUNCATE)");
    const auto free_bytes = std::stoull(sqlite_cli(db(), "PRAGMA freelist_count")) *
                            std::stoull(sqlite_cli(db(), "PRAGMA page_size"));
    ASSERT_GT(free_bytes, 0u);
    EXPECT_FALSE(q.vacuum_if_bloated(free_bytes + 1).value());
    rmm_base::log::ScopedCapture cap;
    EXPECT_TRUE(q.vacuum_if_bloated(free_bytes).value());
    ASSERT_EQ(cap.with_event("cache.vacuum").size(), 1u);
    EXPECT_EQ(cap.with_event("cache.vacuum")[0].field("reclaimed_free_bytes"),
              std::to_string(free_bytes));
    EXPECT_EQ(sqlite_cli(db(), "PRAGMA freelist_count"), "0");
    // The ids are never reused after deletion and compaction.
    EXPECT_GT(add(q, "after"), 300);
}

TEST_F(QueueTest, RetentionPassCompactsOnlyFromEightMebibytesOfFreePages) {
    // Rows acknowledged long ago are pruned by the pass; the space they leave is compacted
    // only when it reaches 8 MiB.
    const std::string big(4000, 'x');
    for (const auto& [rows, compacts] : {std::pair{1000, false}, std::pair{2400, true}}) {
        SCOPED_TRACE(rows);
        fs::remove(db());
        fs::remove(db().string() + "-wal");
        fs::remove(db().string() + "-shm");
        auto q = open();
        std::vector<std::uint64_t> ids;
        for (int i = 0; i < rows; ++i) ids.push_back(static_cast<std::uint64_t>(add(q, big)));
        ASSERT_TRUE(q.ack(ids).has_value());
        sqlite_cli(db(), "UPDATE telemetry_queue SET flushed_at = 1000");
        rmm_base::log::ScopedCapture cap;
        auto counts = retention::run_pass(q, RetentionConfig{});
        ASSERT_TRUE(counts.has_value());
        EXPECT_EQ(counts->first, static_cast<std::uint64_t>(rows));
        EXPECT_EQ(cap.with_event("cache.vacuum").size(), compacts ? 1u : 0u);
        EXPECT_EQ(sqlite_cli(db(), "PRAGMA freelist_count") == "0", compacts);
    }
}

TEST_F(QueueTest, OwnerCheckedFileRefusesLinksAndForeignFiles) {
    queue::OpenOptions dev{.no_follow = true, .required_owner = ::geteuid()};
    // A fresh file is created and accepted.
    ASSERT_TRUE(Queue::open(db(), dev).has_value());

    // A symbolic link planted at the path is refused.
    const auto target = dir_.path() / "elsewhere.db";
    const auto link = dir_.path() / "link.db";
    fs::create_symlink(target, link);
    auto r = Queue::open(link, dev);
    EXPECT_FALSE(r.has_value());
    EXPECT_FALSE(fs::exists(target));

    // A file (or a companion file) owned by someone else is refused.
    if (::geteuid() == 0) {
        const auto foreign = dir_.path() / "foreign.db";
        std::ofstream(foreign).put('\0');
        ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
        auto f = Queue::open(foreign, dev);
        ASSERT_FALSE(f.has_value());
        EXPECT_NE(f.error().to_string().find("owned by uid 65534"), std::string::npos)
            << f.error().to_string();

        const auto comp = dir_.path() / "comp.db";
        std::ofstream(comp.string() + "-wal").put('\0');
        ASSERT_EQ(::chown((comp.string() + "-wal").c_str(), 65534, 65534), 0);
        EXPECT_FALSE(Queue::open(comp, dev).has_value());
    }
}

TEST_F(QueueTest, RowsSurviveSigkillMidBatchWithoutLossOrDuplicates) {
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::dup2(out[1], 1);
        ::close(out[0]);
        ::close(out[1]);
        ::setenv("RMM_QUEUE_TEST_CRASH_CHILD", db().c_str(), 1);
        char self[] = "/proc/self/exe";
        char* argv[] = {self, nullptr};
        ::execv(self, argv);
        _exit(127);
    }
    ::close(out[1]);
    FILE* in = ::fdopen(out[0], "r");
    ASSERT_NE(in, nullptr);
    std::vector<std::pair<std::int64_t, std::string>> enqueued;
    std::set<std::int64_t> acked;
    char line[256];
    while (enqueued.size() < 3000 && std::fgets(line, sizeof line, in) != nullptr) {
        long long id = 0;
        char payload[128];
        if (std::sscanf(line, "E %lld %127s", &id, payload) == 2)
            enqueued.emplace_back(id, payload);
        else if (std::sscanf(line, "A %lld", &id) == 1)
            acked.insert(id);
    }
    ::kill(pid, SIGKILL);  // while the child is in the middle of its next batch
    int status = 0;
    ::waitpid(pid, &status, 0);
    std::fclose(in);
    ASSERT_TRUE(WIFSIGNALED(status)) << "child ended by itself, status " << status;
    ASSERT_GE(enqueued.size(), 3000u);

    auto q = open();  // recovery from the write-ahead log
    // Read every row once with the sqlite3 program: id|payload|acknowledged.
    std::map<std::int64_t, std::pair<std::string, bool>> rows;
    std::set<std::string> payloads;
    std::istringstream dump(sqlite_cli(
        db(), "SELECT id, CAST(payload AS TEXT), flushed_at IS NOT NULL FROM telemetry_queue"));
    for (std::string row; std::getline(dump, row);) {
        const auto a = row.find('|'), b = row.rfind('|');
        const auto payload = row.substr(a + 1, b - a - 1);
        EXPECT_TRUE(payloads.insert(payload).second) << "duplicated row " << payload;
        rows[std::stoll(row.substr(0, a))] = {payload, row.substr(b + 1) == "1"};
    }
    std::size_t lost = 0, wrong = 0, unacked = 0;
    for (const auto& [id, payload] : enqueued) {
        auto it = rows.find(id);
        if (it == rows.end()) {
            ++lost;
        } else if (it->second.first != payload) {
            ++wrong;
        } else if (acked.count(id) != 0 && !it->second.second) {
            ++unacked;  // an acknowledgement that returned must persist
        }
    }
    EXPECT_EQ(lost, 0u);
    EXPECT_EQ(wrong, 0u);
    EXPECT_EQ(unacked, 0u);
    // The queue is usable after the crash and agrees with the file.
    EXPECT_TRUE(q.enqueue("alerts", std::string_view("after")).has_value());
    EXPECT_EQ(q.depth().value(),
              std::stoull(sqlite_cli(
                  db(), "SELECT count(*) FROM telemetry_queue WHERE flushed_at IS NULL")));
}

}  // namespace
