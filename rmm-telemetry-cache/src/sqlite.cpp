#include "rmm_telemetry_cache/sqlite.hpp"

#include <sqlite3.h>

#include <climits>

namespace rmm_telemetry_cache::sqlite {

Connection::~Connection() {
    close();
}

Connection& Connection::operator=(Connection&& other) noexcept {
    if (this != &other) {
        close();
        db_ = other.db_;
        other.db_ = nullptr;
    }
    return *this;
}

void Connection::close() noexcept {
    if (db_ != nullptr) {
        sqlite3_close_v2(db_);
        db_ = nullptr;
    }
}

tl::expected<Connection, std::string> Connection::open(std::string_view path, int flags) {
    if (path.find('\0') != std::string_view::npos) {
        return tl::make_unexpected(std::string("path contains a NUL byte"));
    }
    std::string p(path);
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(p.c_str(), &db, flags, nullptr);
    if (rc != SQLITE_OK) {
        std::string msg = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
        if (db != nullptr) sqlite3_close_v2(db);
        return tl::make_unexpected(std::move(msg));
    }
    sqlite3_extended_result_codes(db, 1);
    return Connection(db);
}

tl::expected<void, std::string> Connection::exec(const std::string& sql) {
    char* err = nullptr;
    int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err);
    if (rc != SQLITE_OK) {
        std::string msg = err != nullptr ? err : sqlite3_errstr(rc);
        sqlite3_free(err);
        return tl::make_unexpected(std::move(msg));
    }
    return {};
}

tl::expected<Statement, std::string> Connection::prepare(std::string_view sql) {
    if (sql.size() > static_cast<std::size_t>(INT_MAX)) {
        return tl::make_unexpected(std::string("statement too long"));
    }
    sqlite3_stmt* stmt = nullptr;
    int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
    if (rc != SQLITE_OK) {
        if (stmt != nullptr) sqlite3_finalize(stmt);
        return tl::make_unexpected(errmsg());
    }
    return Statement(stmt, db_);
}

std::int64_t Connection::last_insert_rowid() const {
    return sqlite3_last_insert_rowid(db_);
}
std::int64_t Connection::changes() const {
    return sqlite3_changes64(db_);
}
int Connection::errcode() const noexcept {
    return db_ != nullptr ? (sqlite3_extended_errcode(db_) & 0xff) : SQLITE_MISUSE;
}
std::string Connection::errmsg() const {
    return db_ != nullptr ? std::string(sqlite3_errmsg(db_)) : std::string("no connection");
}

Statement::~Statement() {
    if (stmt_ != nullptr) sqlite3_finalize(stmt_);
}

Statement& Statement::operator=(Statement&& other) noexcept {
    if (this != &other) {
        if (stmt_ != nullptr) sqlite3_finalize(stmt_);
        stmt_ = other.stmt_;
        db_ = other.db_;
        other.stmt_ = nullptr;
    }
    return *this;
}

std::string Statement::error() const {
    return std::string(sqlite3_errmsg(db_));
}

tl::expected<void, std::string> Statement::bind_int64(int index, std::int64_t value) {
    if (sqlite3_bind_int64(stmt_, index, value) != SQLITE_OK) return tl::make_unexpected(error());
    return {};
}

tl::expected<void, std::string> Statement::bind_text(int index, std::string_view value) {
    if (sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT,
                            SQLITE_UTF8) != SQLITE_OK) {
        return tl::make_unexpected(error());
    }
    return {};
}

tl::expected<void, std::string> Statement::bind_blob(int index,
                                                     std::span<const std::uint8_t> value) {
    // An empty span may carry a null pointer, which SQLite would store as NULL.
    static const std::uint8_t kEmpty = 0;
    const void* data = value.empty() ? static_cast<const void*>(&kEmpty) : value.data();
    if (sqlite3_bind_blob64(stmt_, index, data, value.size(), SQLITE_TRANSIENT) != SQLITE_OK) {
        return tl::make_unexpected(error());
    }
    return {};
}

tl::expected<bool, std::string> Statement::step() {
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return tl::make_unexpected(error());
}

tl::expected<void, std::string> Statement::run() {
    for (;;) {
        auto r = step();
        if (!r) return tl::make_unexpected(r.error());
        if (!*r) return {};
    }
}

void Statement::reset() noexcept {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
}

ColumnType Statement::column_type(int column) const {
    switch (sqlite3_column_type(stmt_, column)) {
        case SQLITE_INTEGER:
            return ColumnType::Integer;
        case SQLITE_FLOAT:
            return ColumnType::Float;
        case SQLITE_TEXT:
            return ColumnType::Text;
        case SQLITE_BLOB:
            return ColumnType::Blob;
        default:
            return ColumnType::Null;
    }
}

std::int64_t Statement::column_int64(int column) const {
    return sqlite3_column_int64(stmt_, column);
}

std::string Statement::column_text(int column) const {
    const auto* p = sqlite3_column_text(stmt_, column);
    int n = sqlite3_column_bytes(stmt_, column);
    if (p == nullptr) return {};
    return std::string(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n));
}

std::vector<std::uint8_t> Statement::column_blob(int column) const {
    const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, column));
    int n = sqlite3_column_bytes(stmt_, column);
    if (p == nullptr || n <= 0) return {};
    return std::vector<std::uint8_t>(p, p + n);
}

}  // namespace rmm_telemetry_cache::sqlite
