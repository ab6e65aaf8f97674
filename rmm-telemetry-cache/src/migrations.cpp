#include "rmm_telemetry_cache/migrations.hpp"

#include <array>
#include <string>

#include <rmm_base/log.hpp>

namespace rmm_telemetry_cache::migrations {

namespace {
constexpr std::string_view kTarget = "rmm_telemetry_cache::migrations";

RmmError sqlite_error(const std::string& what) {
    return RmmError::cache_error("sqlite: " + what);
}

struct Migration {
    std::int64_t version;
    std::string_view text;
};
}  // namespace

const std::string_view kMigration1 =
    "\n"
    "CREATE TABLE IF NOT EXISTS telemetry_queue (\n"
    "    id            INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "    enqueued_at   INTEGER NOT NULL,\n"
    "    kind          TEXT    NOT NULL,\n"
    "    payload       BLOB    NOT NULL,\n"
    "    retry_count   INTEGER NOT NULL DEFAULT 0,\n"
    "    flushed_at    INTEGER NULL\n"
    ");\n"
    "\n"
    "CREATE INDEX IF NOT EXISTS idx_unflushed\n"
    "    ON telemetry_queue(flushed_at, enqueued_at)\n"
    "    WHERE flushed_at IS NULL;\n";

namespace {
const std::array<Migration, 1> kMigrations{{{1, kMigration1}}};
}  // namespace

tl::expected<void, RmmError> apply_pragmas(sqlite::Connection& conn) {
    auto st = conn.prepare("PRAGMA journal_mode=WAL");
    if (!st) return tl::make_unexpected(sqlite_error(st.error()));
    // The mode reported is not checked: a file that cannot use WAL goes on as it is.
    if (auto r = st->step(); !r) return tl::make_unexpected(sqlite_error(r.error()));
    st->reset();
    if (auto r = conn.exec("PRAGMA synchronous = NORMAL;\n"
                           "PRAGMA busy_timeout = 5000;\n"
                           "PRAGMA foreign_keys = ON;");
        !r) {
        return tl::make_unexpected(sqlite_error(r.error()));
    }
    return {};
}

tl::expected<std::int64_t, RmmError> current_version(sqlite::Connection& conn) {
    auto st = conn.prepare("PRAGMA user_version");
    if (!st) return tl::make_unexpected(sqlite_error(st.error()));
    auto r = st->step();
    if (!r) return tl::make_unexpected(sqlite_error(r.error()));
    if (!*r) return tl::make_unexpected(sqlite_error("query returned no rows"));
    return st->column_int64(0);
}

tl::expected<void, RmmError> check_additive(std::string_view migration_text) {
    std::string upper(migration_text);
    for (char& c : upper) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    // Upper-casing the text turns the table name upper case as well; the keyword is
    // compared in the same case so the check cannot be sidestepped by letter case.
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 5> kKeywords{{
        {"DROP TABLE", "DROP TABLE"},
        {"DROP COLUMN", "DROP COLUMN"},
        {"DROP INDEX", "DROP INDEX"},
        {"ALTER TABLE TELEMETRY_QUEUE DROP", "ALTER TABLE telemetry_queue DROP"},
        {"TRUNCATE", "TRUNCATE"},
    }};
    for (const auto& [needle, shown] : kKeywords) {
        if (upper.find(needle) != std::string::npos) {
            return tl::make_unexpected(RmmError::cache_error(
                "migration contains destructive keyword `" + std::string(shown) +
                "`; only additive migrations are allowed"));
        }
    }
    return {};
}

tl::expected<std::int64_t, RmmError> apply_migration(sqlite::Connection& conn, std::int64_t from,
                                                     std::int64_t version, std::string_view text) {
    if (auto g = check_additive(text); !g) return tl::make_unexpected(g.error());
    std::string batch = "BEGIN;\n";
    batch += text;
    batch += "\nPRAGMA user_version = " + std::to_string(version) + ";\nCOMMIT;";
    if (auto r = conn.exec(batch); !r) {
        (void)conn.exec("ROLLBACK;");
        return tl::make_unexpected(sqlite_error(r.error()));
    }
    rmm_base::log::info(kTarget, "telemetry_queue schema migrated",
                        {{"event", "cache.migration.applied"}, {"from", from}, {"to", version}});
    return version;
}

tl::expected<std::int64_t, RmmError> run_pending(sqlite::Connection& conn) {
    auto cur = current_version(conn);
    if (!cur) return cur;
    std::int64_t version = *cur;
    for (const auto& m : kMigrations) {
        if (version >= m.version) continue;
        auto r = apply_migration(conn, version, m.version, m.text);
        if (!r) return r;
        version = *r;
    }
    return version;
}

}  // namespace rmm_telemetry_cache::migrations
