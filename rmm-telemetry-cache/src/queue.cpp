#include "rmm_telemetry_cache/queue.hpp"

#include <sqlite3.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <limits>
#include <mutex>
#include <optional>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <rmm_base/log.hpp>

#include "rmm_telemetry_cache/metrics.hpp"
#include "rmm_telemetry_cache/migrations.hpp"
#include "rmm_telemetry_cache/sqlite.hpp"

namespace rmm_telemetry_cache {

std::string types::DeadLetterReason::to_string() const {
    return "max_retries_exceeded(" + std::to_string(retries) + ")";
}

namespace queue {

namespace {
constexpr std::string_view kTarget = "rmm_telemetry_cache::queue";

RmmError sqlite_error(const std::string& what) {
    return RmmError::cache_error("sqlite: " + what);
}

template <class T>
tl::unexpected<RmmError> fail(const std::string& what) {
    return tl::make_unexpected(sqlite_error(what));
}

constexpr std::string_view kInsertSql =
    "INSERT INTO telemetry_queue (enqueued_at, kind, payload, retry_count, flushed_at) "
    "VALUES (?1, ?2, ?3, 0, NULL)";
constexpr std::string_view kDrainSql =
    "SELECT id, kind, payload, retry_count, enqueued_at FROM telemetry_queue "
    "WHERE flushed_at IS NULL ORDER BY enqueued_at ASC, id ASC LIMIT ?1";
constexpr std::string_view kDepthSql =
    "SELECT COUNT(*) FROM telemetry_queue WHERE flushed_at IS NULL";
constexpr std::string_view kRetryIncSql =
    "UPDATE telemetry_queue SET retry_count = retry_count + 1 WHERE id = ?1 AND flushed_at IS "
    "NULL";
constexpr std::string_view kRetryReadSql = "SELECT retry_count FROM telemetry_queue WHERE id = ?1";
constexpr std::string_view kDeadLetterSql =
    "UPDATE telemetry_queue SET flushed_at = ?1 WHERE id = ?2";
constexpr std::string_view kPruneSql =
    "DELETE FROM telemetry_queue WHERE flushed_at IS NOT NULL AND flushed_at < ?1 AND "
    "flushed_at < ?2";
constexpr std::string_view kPruneDeadSql =
    "DELETE FROM telemetry_queue WHERE flushed_at = ?1 AND id NOT IN ( SELECT id FROM "
    "telemetry_queue WHERE flushed_at = ?1 ORDER BY id DESC LIMIT ?2 )";

// Refuses a file that is not a regular file owned by `owner`. Missing files pass (SQLite
// creates them with the process's own identity).
tl::expected<void, std::string> check_owner(const std::string& path, uid_t owner, bool must_exist) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT && !must_exist) return {};
        return tl::make_unexpected(path + ": " + std::strerror(errno));
    }
    if (!S_ISREG(st.st_mode)) {
        return tl::make_unexpected(path + ": not a regular file");
    }
    if (st.st_uid != owner) {
        return tl::make_unexpected(path + ": owned by uid " + std::to_string(st.st_uid) +
                                   ", expected uid " + std::to_string(owner));
    }
    return {};
}

// "20261214T170503Z"
std::string utc_stamp(const rmm_agent_api::TimeSource& time) {
    const std::time_t t = std::chrono::system_clock::to_time_t(time.now());
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    char buf[32] = {0};
    std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
    return buf;
}

// Renames the queue file and its companions aside; the new name of the main file.
std::string set_aside(const std::string& path, const std::string& why,
                      const rmm_agent_api::TimeSource& time) {
    std::string aside = path + ".corrupt-" + utc_stamp(time);
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
        const std::string from = path + suffix;
        struct stat st {};
        if (::lstat(from.c_str(), &st) != 0) continue;
        if (::rename(from.c_str(), (aside + suffix).c_str()) != 0) {
            const int err = errno;
            rmm_base::log::error(kTarget, "cannot set the unreadable queue file aside",
                                 {{"event", "cache.open.set_aside_failed"},
                                  {"path", from},
                                  {"error", std::strerror(err)}});
        }
    }
    rmm_base::log::error(
        kTarget, "queue file is not a database; set aside and started afresh",
        {{"event", "cache.open.set_aside"}, {"path", path}, {"moved_to", aside}, {"error", why}});
    return aside;
}

// Why the file at `path` is certainly no queue database, judged before SQLite opens it (so
// SQLite neither blocks on it nor drops its companions): a FIFO, socket or device, or a
// non-empty regular file without the SQLite header. Links and directories are left to the
// open, which refuses them; so is a file another user owns when an owner is required.
std::optional<std::string> not_a_database(const std::string& path,
                                          const std::optional<uid_t>& required_owner) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
    if (required_owner && st.st_uid != *required_owner) return std::nullopt;
    if (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode) || S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode))
        return std::string("not a regular file");
    if (!S_ISREG(st.st_mode) || st.st_size == 0) return std::nullopt;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    static constexpr char kHeader[16] = {'S', 'Q', 'L', 'i', 't', 'e', ' ', 'f',
                                         'o', 'r', 'm', 'a', 't', ' ', '3', '\0'};
    char head[16] = {0};
    const ssize_t n = ::pread(fd, head, sizeof head, 0);
    ::close(fd);
    if (n == static_cast<ssize_t>(sizeof head) && std::memcmp(head, kHeader, sizeof head) == 0)
        return std::nullopt;
    return std::string("file is not a database");
}

// Unsigned 64-bit id bound as the signed value with the same bits.
std::int64_t as_sql_id(std::uint64_t id) {
    return static_cast<std::int64_t>(id);
}

}  // namespace

struct Queue::Inner {
    std::mutex mu;
    const rmm_agent_api::TimeSource* time = &rmm_agent_api::system_time();
    sqlite::Connection conn;
    // Statements prepared on first use and reused (the SQL is fixed).
    sqlite::Statement insert;
    sqlite::Statement drain;
    sqlite::Statement count;

    tl::expected<sqlite::Statement*, std::string> cached(sqlite::Statement& slot,
                                                         std::string_view sql) {
        if (!slot.valid()) {
            auto st = conn.prepare(sql);
            if (!st) return tl::make_unexpected(st.error());
            slot = std::move(*st);
        }
        return &slot;
    }
};

std::int64_t now_ms(const rmm_agent_api::TimeSource& time) {
    auto since = time.now().time_since_epoch();
    if (since.count() < 0) return 0;
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
    auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs);
    return static_cast<std::int64_t>(secs.count()) * 1000 +
           static_cast<std::int64_t>(nanos.count() / 1'000'000);
}

tl::expected<Queue, RmmError> Queue::open(const std::filesystem::path& path,
                                          const OpenOptions& options) {
    const std::string p = path.string();
    if (p.find('\0') != std::string::npos) return fail<Queue>("path contains a NUL byte");
    if (options.set_aside_corrupt) {
        if (auto why = not_a_database(p, options.required_owner)) {
            set_aside(p, *why, *options.time);
            OpenOptions again = options;
            again.set_aside_corrupt = false;
            return open(path, again);
        }
    }
    if (options.required_owner) {
        for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
            if (auto r = check_owner(p + suffix, *options.required_owner, false); !r) {
                rmm_base::log::error(kTarget, "queue file refused",
                                     {{"event", "cache.open.refused"}, {"error", r.error()}});
                return fail<Queue>(r.error());
            }
        }
    }
    int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
    if (options.no_follow) flags |= SQLITE_OPEN_NOFOLLOW;
    auto conn = sqlite::Connection::open(p, flags);
    if (!conn) return fail<Queue>(conn.error());
    if (options.required_owner) {
        // The file exists now (created by us, or the one checked above): check again so a
        // file planted between the check and the open is refused too.
        if (auto r = check_owner(p, *options.required_owner, true); !r) {
            rmm_base::log::error(kTarget, "queue file refused",
                                 {{"event", "cache.open.refused"}, {"error", r.error()}});
            return fail<Queue>(r.error());
        }
    }
    tl::expected<void, RmmError> prepared = migrations::apply_pragmas(*conn);
    if (prepared) {
        if (auto m = migrations::run_pending(*conn); !m) prepared = tl::make_unexpected(m.error());
    }
    if (!prepared) {
        const int rc = conn->errcode();
        if (options.set_aside_corrupt && (rc == SQLITE_NOTADB || rc == SQLITE_CORRUPT)) {
            conn->close();
            set_aside(p, prepared.error().to_string(), *options.time);
            OpenOptions again = options;
            again.set_aside_corrupt = false;
            return open(path, again);
        }
        return tl::make_unexpected(prepared.error());
    }

    auto inner = std::make_shared<Inner>();
    inner->time = options.time;
    inner->conn = std::move(*conn);
    Queue q(std::move(inner));
    q.refresh_depth();
    return q;
}

void Queue::refresh_depth() {
    auto d = depth();
    metrics::refresh_depth_gauge(d ? *d : 0);
}

tl::expected<std::int64_t, RmmError> Queue::enqueue(std::string_view kind,
                                                    std::string_view payload) {
    return enqueue(
        kind, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(payload.data()),
                                            payload.size()));
}

tl::expected<std::int64_t, RmmError> Queue::enqueue(std::string_view kind,
                                                    std::span<const std::uint8_t> payload) {
    const std::int64_t now = now_ms(*inner_->time);
    std::int64_t id = 0;
    {
        std::lock_guard lock(inner_->mu);
        auto cached = inner_->cached(inner_->insert, kInsertSql);
        if (!cached) return fail<std::int64_t>(cached.error());
        auto& st = **cached;
        st.reset();
        if (auto r = st.bind_int64(1, now); !r) return fail<std::int64_t>(r.error());
        if (auto r = st.bind_text(2, kind); !r) return fail<std::int64_t>(r.error());
        if (auto r = st.bind_blob(3, payload); !r) return fail<std::int64_t>(r.error());
        auto r = st.run();
        st.reset();
        if (!r) return fail<std::int64_t>(r.error());
        id = inner_->conn.last_insert_rowid();
    }
    metrics::on_enqueue();
    rmm_base::log::trace(kTarget, "",
                         {{"event", "cache.enqueue"},
                          {"id", id},
                          {"kind", kind},
                          {"bytes", static_cast<std::uint64_t>(payload.size())}});
    return id;
}

tl::expected<std::vector<QueueItem>, RmmError> Queue::drain_batch(std::size_t limit) {
    std::vector<QueueItem> out;
    if (limit == 0) return out;
    out.reserve(std::min<std::size_t>(limit, 128));
    // Rows that cannot be read as a queue item: dead letters, so they never block the rows
    // behind them (the drain is oldest first).
    std::vector<std::int64_t> unreadable;
    auto got = drain_locked(limit, out, unreadable);
    for (const auto id : unreadable) {
        rmm_base::log::error(
            kTarget, "unreadable row moved to dead-letter",
            {{"event", "cache.dead_letter"}, {"id", id}, {"reason", "unreadable_row"}});
    }
    if (!unreadable.empty()) metrics::on_dead_letter(unreadable.size());
    if (!got) return tl::make_unexpected(got.error());
    return out;
}

tl::expected<void, RmmError> Queue::drain_locked(std::size_t limit, std::vector<QueueItem>& out,
                                                 std::vector<std::int64_t>& unreadable) {
    std::lock_guard lock(inner_->mu);
    auto cached = inner_->cached(inner_->drain, kDrainSql);
    if (!cached) return fail<int>(cached.error());
    auto& st = **cached;
    st.reset();
    const std::int64_t bound =
        limit > static_cast<std::size_t>(std::numeric_limits<std::int64_t>::max())
            ? std::numeric_limits<std::int64_t>::max()
            : static_cast<std::int64_t>(limit);
    if (auto r = st.bind_int64(1, bound); !r) return fail<int>(r.error());
    for (;;) {
        auto row = st.step();
        if (!row) {
            st.reset();
            return fail<int>(row.error());
        }
        if (!*row) break;
        using sqlite::ColumnType;
        if (st.column_type(0) != ColumnType::Integer || st.column_type(1) != ColumnType::Text ||
            st.column_type(2) != ColumnType::Blob || st.column_type(3) != ColumnType::Integer ||
            st.column_type(4) != ColumnType::Integer) {
            // The id is the rowid, always an integer.
            unreadable.push_back(st.column_int64(0));
            continue;
        }
        QueueItem item;
        item.id = st.column_int64(0);
        item.kind = st.column_text(1);
        item.payload = st.column_blob(2);
        item.retry_count =
            static_cast<std::uint32_t>(static_cast<std::uint64_t>(st.column_int64(3)));
        item.enqueued_at = st.column_int64(4);
        out.push_back(std::move(item));
    }
    st.reset();
    if (unreadable.empty()) return {};
    auto mark = inner_->conn.prepare(kDeadLetterSql);
    if (!mark) return fail<int>(mark.error());
    for (const auto id : unreadable) {
        mark->reset();
        if (auto r = mark->bind_int64(1, kDeadLetterMarker); !r) return fail<int>(r.error());
        if (auto r = mark->bind_int64(2, id); !r) return fail<int>(r.error());
        if (auto r = mark->run(); !r) return fail<int>(r.error());
    }
    return {};
}

tl::expected<std::vector<QueueItem>, RmmError> Queue::snapshot(std::size_t limit) {
    return drain_batch(limit);
}

tl::expected<std::uint64_t, RmmError> Queue::depth() {
    std::lock_guard lock(inner_->mu);
    auto cached = inner_->cached(inner_->count, kDepthSql);
    if (!cached) return fail<int>(cached.error());
    auto& st = **cached;
    st.reset();
    auto r = st.step();
    if (!r) {
        st.reset();
        return fail<int>(r.error());
    }
    const std::int64_t n = *r ? st.column_int64(0) : 0;
    st.reset();
    return static_cast<std::uint64_t>(n < 0 ? 0 : n);
}

tl::expected<void, RmmError> Queue::ack(std::span<const std::uint64_t> ids) {
    if (ids.empty()) return {};
    const std::int64_t now = now_ms(*inner_->time);
    {
        std::lock_guard lock(inner_->mu);
        for (std::size_t start = 0; start < ids.size(); start += kAckChunk) {
            const std::size_t n = std::min(kAckChunk, ids.size() - start);
            std::string sql =
                "UPDATE telemetry_queue SET flushed_at = ? WHERE flushed_at IS NULL AND id IN (";
            for (std::size_t i = 0; i < n; ++i) {
                if (i != 0) sql += ',';
                sql += '?';
            }
            sql += ')';
            auto st = inner_->conn.prepare(sql);
            if (!st) return fail<int>(st.error());
            if (auto r = st->bind_int64(1, now); !r) return fail<int>(r.error());
            for (std::size_t i = 0; i < n; ++i) {
                if (auto r = st->bind_int64(static_cast<int>(i + 2), as_sql_id(ids[start + i]));
                    !r) {
                    return fail<int>(r.error());
                }
            }
            if (auto r = st->run(); !r) return fail<int>(r.error());
        }
    }
    metrics::on_ack(ids.size());
    refresh_depth();
    rmm_base::log::trace(
        kTarget, "", {{"event", "cache.ack"}, {"count", static_cast<std::uint64_t>(ids.size())}});
    return {};
}

tl::expected<std::vector<std::pair<std::uint64_t, DeadLetterReason>>, RmmError> Queue::mark_retry(
    std::span<const std::uint64_t> ids) {
    std::vector<std::pair<std::uint64_t, DeadLetterReason>> dead;
    if (ids.empty()) return dead;
    // Records are written after the lock is released, in the order of the events.
    struct Pending {
        std::uint64_t id;
        std::uint32_t count;
        bool dead;
    };
    std::vector<Pending> records;
    auto write_records = [&] {
        for (const auto& p : records) {
            if (!p.dead) {
                rmm_base::log::warn(
                    kTarget, "",
                    {{"event", "cache.retry_increment"}, {"id", p.id}, {"count", p.count}});
            } else {
                rmm_base::log::warn(
                    kTarget, "row exceeded retry cap; moved to dead-letter",
                    {{"event", "cache.dead_letter"},
                     {"id", p.id},
                     {"retries", p.count},
                     {"reason", DeadLetterReason::max_retries_exceeded(p.count).to_string()}});
            }
        }
    };
    tl::expected<void, std::string> outcome;
    {
        std::lock_guard lock(inner_->mu);
        auto& conn = inner_->conn;
        if (auto r = conn.exec("BEGIN DEFERRED"); !r) return fail<int>(r.error());
        auto body = [&]() -> tl::expected<void, std::string> {
            auto inc = conn.prepare(kRetryIncSql);
            if (!inc) return tl::make_unexpected(inc.error());
            auto read = conn.prepare(kRetryReadSql);
            if (!read) return tl::make_unexpected(read.error());
            auto mark = conn.prepare(kDeadLetterSql);
            if (!mark) return tl::make_unexpected(mark.error());
            for (std::uint64_t id : ids) {
                inc->reset();
                if (auto r = inc->bind_int64(1, as_sql_id(id)); !r) return r;
                if (auto r = inc->run(); !r) return r;
                if (conn.changes() == 0) continue;
                read->reset();
                if (auto r = read->bind_int64(1, as_sql_id(id)); !r) return r;
                auto row = read->step();
                if (!row) return tl::make_unexpected(row.error());
                if (!*row) return tl::make_unexpected(std::string("query returned no rows"));
                const auto count =
                    static_cast<std::uint32_t>(static_cast<std::uint64_t>(read->column_int64(0)));
                read->reset();
                if (count < kMaxRetries) {
                    records.push_back({id, count, false});
                    continue;
                }
                mark->reset();
                if (auto r = mark->bind_int64(1, kDeadLetterMarker); !r) return r;
                if (auto r = mark->bind_int64(2, as_sql_id(id)); !r) return r;
                if (auto r = mark->run(); !r) return r;
                records.push_back({id, count, true});
                dead.emplace_back(id, DeadLetterReason::max_retries_exceeded(count));
            }
            return conn.exec("COMMIT");
        };
        outcome = body();
        if (!outcome) (void)conn.exec("ROLLBACK");
    }
    write_records();
    if (!outcome) return fail<int>(outcome.error());
    refresh_depth();
    return dead;
}

tl::expected<std::uint64_t, RmmError> Queue::prune(std::uint64_t retention_days) {
    const auto now = static_cast<std::uint64_t>(now_ms(*inner_->time));
    std::uint64_t span = 0;
    if (__builtin_mul_overflow(retention_days, std::uint64_t{86'400'000}, &span)) {
        span = std::numeric_limits<std::uint64_t>::max();
    }
    const std::uint64_t cutoff = span >= now ? 0 : now - span;
    std::int64_t deleted = 0;
    {
        std::lock_guard lock(inner_->mu);
        auto st = inner_->conn.prepare(kPruneSql);
        if (!st) return fail<int>(st.error());
        if (auto r = st->bind_int64(1, static_cast<std::int64_t>(cutoff)); !r)
            return fail<int>(r.error());
        if (auto r = st->bind_int64(2, kDeadLetterMarker); !r) return fail<int>(r.error());
        if (auto r = st->run(); !r) return fail<int>(r.error());
        deleted = inner_->conn.changes();
    }
    if (deleted > 0) {
        rmm_base::log::info(
            kTarget, "",
            {{"event", "cache.prune"}, {"deleted", deleted}, {"retention_days", retention_days}});
    }
    return static_cast<std::uint64_t>(deleted);
}

tl::expected<std::uint64_t, RmmError> Queue::prune_dead_letters(std::size_t max_keep) {
    std::int64_t deleted = 0;
    {
        std::lock_guard lock(inner_->mu);
        auto st = inner_->conn.prepare(kPruneDeadSql);
        if (!st) return fail<int>(st.error());
        const auto keep =
            max_keep > static_cast<std::size_t>(std::numeric_limits<std::int64_t>::max())
                ? std::numeric_limits<std::int64_t>::max()
                : static_cast<std::int64_t>(max_keep);
        if (auto r = st->bind_int64(1, kDeadLetterMarker); !r) return fail<int>(r.error());
        if (auto r = st->bind_int64(2, keep); !r) return fail<int>(r.error());
        if (auto r = st->run(); !r) return fail<int>(r.error());
        deleted = inner_->conn.changes();
    }
    if (deleted > 0) {
        rmm_base::log::warn(kTarget, "",
                            {{"event", "cache.dead_letter.pruned"},
                             {"deleted", deleted},
                             {"max_keep", static_cast<std::uint64_t>(max_keep)}});
    }
    return static_cast<std::uint64_t>(deleted);
}

tl::expected<bool, RmmError> Queue::vacuum_if_bloated(std::uint64_t threshold_bytes) {
    std::lock_guard lock(inner_->mu);
    auto read_one = [&](std::string_view sql) -> tl::expected<std::int64_t, std::string> {
        auto st = inner_->conn.prepare(sql);
        if (!st) return tl::make_unexpected(st.error());
        auto r = st->step();
        if (!r) return tl::make_unexpected(r.error());
        if (!*r) return tl::make_unexpected(std::string("query returned no rows"));
        return st->column_int64(0);
    };
    auto free_pages = read_one("PRAGMA freelist_count");
    if (!free_pages) return fail<int>(free_pages.error());
    auto page_size = read_one("PRAGMA page_size");
    if (!page_size) return fail<int>(page_size.error());
    const std::uint64_t pages = *free_pages < 0 ? 0 : static_cast<std::uint64_t>(*free_pages);
    const std::uint64_t size = *page_size < 0 ? 0 : static_cast<std::uint64_t>(*page_size);
    const std::uint64_t free_bytes = pages * size;
    if (free_bytes < threshold_bytes) return false;
    if (auto r = inner_->conn.exec("VACUUM"); !r) return fail<int>(r.error());
    rmm_base::log::info(kTarget, "",
                        {{"event", "cache.vacuum"}, {"reclaimed_free_bytes", free_bytes}});
    return true;
}

}  // namespace queue
}  // namespace rmm_telemetry_cache
