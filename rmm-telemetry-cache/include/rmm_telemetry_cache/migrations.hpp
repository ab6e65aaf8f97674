// Schema of the queue file: connection settings and the additive-only migrations.
#pragma once

#include <cstdint>
#include <string_view>

#include <rmm_common/error.hpp>
#include <tl/expected.hpp>

#include "rmm_telemetry_cache/sqlite.hpp"

namespace rmm_telemetry_cache::migrations {

using rmm_common::error::RmmError;

// The text of migration 1, executed verbatim.
extern const std::string_view kMigration1;

// journal_mode WAL, synchronous NORMAL, busy timeout 5000 ms, foreign keys on.
[[nodiscard]] tl::expected<void, RmmError> apply_pragmas(sqlite::Connection& conn);
// The stored `user_version`.
[[nodiscard]] tl::expected<std::int64_t, RmmError> current_version(sqlite::Connection& conn);
// Applies the migrations above the stored version; returns the version afterwards.
[[nodiscard]] tl::expected<std::int64_t, RmmError> run_pending(sqlite::Connection& conn);

// The guard run before a migration: refuses a text holding a destructive keyword.
[[nodiscard]] tl::expected<void, RmmError> check_additive(std::string_view migration_text);

// Runs one migration (guard, then one transaction that also sets `user_version`).
[[nodiscard]] tl::expected<std::int64_t, RmmError> apply_migration(sqlite::Connection& conn,
                                                                   std::int64_t from,
                                                                   std::int64_t version,
                                                                   std::string_view text);

}  // namespace rmm_telemetry_cache::migrations
