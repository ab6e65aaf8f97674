// A thin RAII layer over libsqlite3: one connection, prepared statements with bound
// parameters only. Errors are SQLite's own description of the failure.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

struct sqlite3;
struct sqlite3_stmt;

namespace rmm_telemetry_cache::sqlite {

class Statement;

// One SQLite connection; closed when the object goes away. Not thread-safe: the owner
// serialises every use.
class Connection {
  public:
    Connection() = default;
    ~Connection();
    Connection(Connection&& other) noexcept : db_(other.db_) { other.db_ = nullptr; }
    Connection& operator=(Connection&& other) noexcept;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // sqlite3_open_v2 with the given SQLITE_OPEN_* flags. A path containing a NUL byte is
    // refused before SQLite sees it.
    [[nodiscard]] static tl::expected<Connection, std::string> open(std::string_view path,
                                                                    int flags);

    // Runs a batch of statements (no parameters).
    [[nodiscard]] tl::expected<void, std::string> exec(const std::string& sql);
    [[nodiscard]] tl::expected<Statement, std::string> prepare(std::string_view sql);

    std::int64_t last_insert_rowid() const;
    std::int64_t changes() const;
    std::string errmsg() const;
    // The primary result code of the last failed call (SQLITE_NOTADB, SQLITE_CORRUPT, ...).
    int errcode() const noexcept;
    void close() noexcept;
    sqlite3* raw() const noexcept { return db_; }

  private:
    explicit Connection(sqlite3* db) : db_(db) {}
    sqlite3* db_ = nullptr;
};

enum class ColumnType { Integer, Float, Text, Blob, Null };

// A prepared statement; finalised when the object goes away.
class Statement {
  public:
    Statement() = default;
    ~Statement();
    Statement(Statement&& other) noexcept : stmt_(other.stmt_), db_(other.db_) {
        other.stmt_ = nullptr;
    }
    Statement& operator=(Statement&& other) noexcept;
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    bool valid() const noexcept { return stmt_ != nullptr; }

    // Parameter indexes are 1-based.
    [[nodiscard]] tl::expected<void, std::string> bind_int64(int index, std::int64_t value);
    [[nodiscard]] tl::expected<void, std::string> bind_text(int index, std::string_view value);
    [[nodiscard]] tl::expected<void, std::string> bind_blob(int index,
                                                            std::span<const std::uint8_t> value);

    // One step: true when a row is available, false when the statement is done.
    [[nodiscard]] tl::expected<bool, std::string> step();
    // Steps to the end, ignoring rows.
    [[nodiscard]] tl::expected<void, std::string> run();
    // Resets for another execution and clears the bindings.
    void reset() noexcept;

    ColumnType column_type(int column) const;
    std::int64_t column_int64(int column) const;
    std::string column_text(int column) const;
    std::vector<std::uint8_t> column_blob(int column) const;

  private:
    friend class Connection;
    Statement(sqlite3_stmt* stmt, sqlite3* db) : stmt_(stmt), db_(db) {}
    std::string error() const;
    sqlite3_stmt* stmt_ = nullptr;
    sqlite3* db_ = nullptr;
};

}  // namespace rmm_telemetry_cache::sqlite
