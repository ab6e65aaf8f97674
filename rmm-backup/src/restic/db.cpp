#include "rmm_restic/db.hpp"

#include "rmm_base/log.hpp"
#include "rmm_base/process.hpp"
#include "rmm_base/text.hpp"

namespace rmm_restic::db {

namespace bp = rmm_base::process;
namespace log = rmm_base::log;

namespace {

constexpr std::string_view kTarget = "rmm_restic::db";

bool is_mysql(std::string_view e) {
    return e == "mysql" || e == "mariadb";
}
bool is_postgres(std::string_view e) {
    return e == "postgres" || e == "postgresql";
}

std::string sql_quote(std::string_view s) {
    std::string out = "'";
    for (char c : s) {
        if (c == '\'')
            out += "''";
        else if (c == '\\')
            out += "\\\\";
        else
            out += c;
    }
    out += "'";
    return out;
}

// libpq reads a database name holding "=" or starting with a URI scheme as a whole
// connection string (host, options and all).
bool libpq_reads_as_conninfo(std::string_view name) {
    return name.find('=') != std::string_view::npos || name.rfind("postgresql://", 0) == 0 ||
           name.rfind("postgres://", 0) == 0;
}

// The name as the value of the "dbname" keyword of a connection string.
std::string conninfo_dbname(std::string_view name) {
    std::string out = "--dbname=dbname='";
    for (char c : name) {
        if (c == '\'' || c == '\\') out += '\\';
        out += c;
    }
    out += "'";
    return out;
}

// After "--" as a plain operand, or as "--dbname=" with a connection string that holds
// the name only as the database name.
void append_pg_database(std::vector<std::string>& args, std::string_view name) {
    if (libpq_reads_as_conninfo(name)) {
        args.push_back(conninfo_dbname(name));
        return;
    }
    args.emplace_back("--");
    args.emplace_back(name);
}

}  // namespace

tl::expected<std::vector<DbCommand>, RmmError> dump_command(const config::DatabaseCredentials& c) {
    const bool mysql = is_mysql(c.engine);
    const bool pg = is_postgres(c.engine);
    if (!mysql && !pg)
        return tl::unexpected(RmmError::policy_invalid("unsupported db engine: " + c.engine));
    // An empty name would make pg_dump connect to the user's default database.
    for (const auto& name : c.databases)
        if (name.empty()) return tl::unexpected(RmmError::policy_invalid("empty database name"));
    if (mysql) {
        DbCommand cmd{"mysqldump",
                      {"--single-transaction", "--routines", "--triggers", "--host", c.host}};
        if (c.port) {
            cmd.args.emplace_back("--port");
            cmd.args.push_back(std::to_string(*c.port));
        }
        if (c.username) {
            cmd.args.emplace_back("--user");
            cmd.args.push_back(*c.username);
        }
        if (!c.databases.empty()) {
            cmd.args.emplace_back("--databases");
            cmd.args.emplace_back("--");
            for (const auto& d : c.databases) cmd.args.push_back(d);
        } else {
            cmd.args.emplace_back("--all-databases");
        }
        warn_if_noninnodb(c);
        return std::vector<DbCommand>{std::move(cmd)};
    }
    std::vector<std::string> common{"--host", c.host};
    if (c.port) {
        common.emplace_back("--port");
        common.push_back(std::to_string(*c.port));
    }
    if (c.username) {
        common.emplace_back("--username");
        common.push_back(*c.username);
    }
    if (c.databases.empty()) return std::vector<DbCommand>{DbCommand{"pg_dumpall", common}};
    if (c.databases.size() == 1) {
        DbCommand cmd{"pg_dump", common};
        append_pg_database(cmd.args, c.databases.front());
        return std::vector<DbCommand>{std::move(cmd)};
    }
    std::vector<DbCommand> out;
    for (const auto& d : c.databases) {
        DbCommand cmd{"pg_dump", common};
        cmd.args.emplace_back("--create");
        append_pg_database(cmd.args, d);
        out.push_back(std::move(cmd));
    }
    return out;
}

DbCommand mysql_noninnodb_probe_command(const config::DatabaseCredentials& c) {
    DbCommand cmd{"mysql",
                  {"--batch", "--skip-column-names", "--connect-timeout", "5", "--host", c.host}};
    if (c.port) {
        cmd.args.emplace_back("--port");
        cmd.args.push_back(std::to_string(*c.port));
    }
    if (c.username) {
        cmd.args.emplace_back("--user");
        cmd.args.push_back(*c.username);
    }
    std::string query =
        "SELECT CONCAT(table_schema,'.',table_name,' (',engine,')') FROM information_schema.tables "
        "WHERE engine IS NOT NULL AND engine <> 'InnoDB' AND table_schema NOT IN "
        "('mysql','information_schema','performance_schema','sys')";
    if (!c.databases.empty()) {
        query += " AND table_schema IN (";
        for (std::size_t i = 0; i < c.databases.size(); ++i) {
            if (i) query += ",";
            query += sql_quote(c.databases[i]);
        }
        query += ")";
    }
    cmd.args.emplace_back("--execute");
    cmd.args.push_back(std::move(query));
    return cmd;
}

std::string noninnodb_warning(const std::vector<std::string>& tables) {
    if (tables.empty()) return {};
    std::string listed;
    for (std::size_t i = 0; i < tables.size() && i < 10; ++i) {
        if (i) listed += ", ";
        listed += tables[i];
    }
    std::string more;
    if (tables.size() > 10) more = ", +" + std::to_string(tables.size() - 10) + " more";
    return "database dump uses --single-transaction but " + std::to_string(tables.size()) +
           " non-InnoDB table(s) are in scope (" + listed + more +
           ") — the snapshot may be INCONSISTENT for these (MyISAM/MEMORY are not "
           "transactional); restore with caution";
}

void warn_if_noninnodb(const config::DatabaseCredentials& c) {
    const DbCommand probe = mysql_noninnodb_probe_command(c);
    bp::Command cmd;
    cmd.env = bp::current_env();
    if (c.password) bp::env_set(cmd.env, "MYSQL_PWD", *c.password);
    cmd.program = probe.program;
    cmd.args = probe.args;
    cmd.stderr_mode = bp::OutputMode::Null;
    bp::Limits limits;
    limits.deadline = std::chrono::seconds(60);
    auto out = bp::run(std::move(cmd), limits);
    if (!out || !out->status.success()) return;
    const std::string text = rmm_base::text::to_utf8_lossy(out->stdout_bytes);
    std::vector<std::string> tables;
    std::size_t start = 0;
    while (start <= text.size()) {
        auto nl = text.find('\n', start);
        std::string line =
            text.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
        const auto b = line.find_first_not_of(" \t\r\n\f\v");
        const auto e = line.find_last_not_of(" \t\r\n\f\v");
        if (b != std::string::npos) tables.push_back(line.substr(b, e - b + 1));
        if (nl == std::string::npos) break;
        start = nl + 1;
    }
    if (tables.empty()) return;
    log::warn(kTarget, noninnodb_warning(tables),
              {{"non_innodb_count", static_cast<std::uint64_t>(tables.size())}});
}

}  // namespace rmm_restic::db
