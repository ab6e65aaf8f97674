// Database dump commands: which dump tool runs, with which arguments, for a job's
// database credentials. Passwords never appear in an argument list: the tools read them
// from MYSQL_PWD or PGPASSWORD.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "rmm_common/error.hpp"
#include "rmm_restic/config.hpp"

namespace rmm_restic::db {

using rmm_common::error::RmmError;

struct DbCommand {
    std::string program;  // looked up in PATH when started
    std::vector<std::string> args;
    bool operator==(const DbCommand&) const = default;
};

// The dump commands of a job: one for the MySQL family (after the non-InnoDB check, which
// blocks the calling thread) and for PostgreSQL with zero or one database; with several
// PostgreSQL databases one "pg_dump --create" per database, whose outputs are appended.
// Database names reach the tools only as operands after "--" or, for a name that libpq
// would read as a connection string, as "--dbname=dbname='...'"; the check query holds
// them only as quoted literals. PolicyInvalid "unsupported db engine: {}" or "empty
// database name".
[[nodiscard]] tl::expected<std::vector<DbCommand>, RmmError> dump_command(
    const config::DatabaseCredentials& creds);

// The mysql client command listing the non-InnoDB tables in scope.
DbCommand mysql_noninnodb_probe_command(const config::DatabaseCredentials& creds);

// Runs the probe and logs one warning when tables in scope are not transactional.
void warn_if_noninnodb(const config::DatabaseCredentials& creds);

// The warning text for the probe's output lines; empty when there are none.
std::string noninnodb_warning(const std::vector<std::string>& tables);

}  // namespace rmm_restic::db
