// Argument builders, retention and the output parsers.
#include <gtest/gtest.h>

#include "rmm_restic/backup.hpp"
#include "rmm_restic/builders.hpp"
#include "rmm_restic/db.hpp"
#include "rmm_restic/ndjson.hpp"

namespace {

using rmm_restic::Args;
using rmm_restic::config::BackupStartConfig;
using rmm_restic::config::RetentionPolicy;

TEST(Builders, BackupArgsInTheirOrder) {
    BackupStartConfig cfg;
    cfg.source_paths = {"/srv/www", "/home"};
    cfg.exclude_patterns = {"*.tmp", "cache/"};
    EXPECT_EQ(rmm_restic::backup::backup_args(cfg, "J"),
              (Args{"-r", "", "backup", "/srv/www", "/home", "--exclude", "*.tmp", "--exclude",
                    "cache/", "--json", "--tag", "jobId=J"}));
    EXPECT_EQ(rmm_restic::backup::backup_args(BackupStartConfig{}, "J"),
              (Args{"-r", "", "backup", "--json", "--tag", "jobId=J"}));
    // The blocked prefixes below a source follow the configured patterns.
    EXPECT_EQ(rmm_restic::backup::backup_args(cfg, "J", {"/"}, {"/etc", ".ssh"}),
              (Args{"-r", "", "backup", "/", "--exclude", "*.tmp", "--exclude", "cache/",
                    "--exclude", "/etc", "--exclude", ".ssh", "--json", "--tag", "jobId=J"}));
}

TEST(Builders, OtherLists) {
    EXPECT_EQ(rmm_restic::check::check_args("R", std::string()), (Args{"-r", "R", "check"}));
    EXPECT_EQ(rmm_restic::check::check_args("R", std::string("1/5")),
              (Args{"-r", "R", "check", "--read-data-subset", "1/5"}));
    EXPECT_EQ(rmm_restic::check::repo_probe_args("R"), (Args{"-r", "R", "cat", "config"}));
    EXPECT_EQ(rmm_restic::list::ls_args("R", "latest"),
              (Args{"-r", "R", "ls", "latest", "--json"}));
    EXPECT_EQ(rmm_restic::db::stdin_backup_args("R", "postgresql-all.sql", "J"),
              (Args{"-r", "R", "backup", "--stdin", "--stdin-filename", "postgresql-all.sql",
                    "--json", "--tag", "jobId=J"}));
}

TEST(Builders, RetentionRefusesPoliciesThatKeepNothing) {
    struct Case {
        RetentionPolicy policy;
        std::string expected;  // joined args, or the refusal
    };
    auto join = [](const tl::expected<Args, std::string>& r) {
        if (!r) return r.error();
        std::string s;
        for (const auto& a : *r) s += a + " ";
        return s;
    };
    const std::string refusal_simple =
        "retention policy has no positive keep value (mode=simple) — refusing to prune (would "
        "delete ALL snapshots)";
    const std::vector<Case> cases{
        {{"simple", {}, {}, {}, {}, 30}, "-r R forget --keep-within 30d --keep-last 1 --prune "},
        {{"simple", 7, {}, {}, {}, {}}, refusal_simple},
        {{"simple", {}, {}, {}, {}, 0}, refusal_simple},
        {{"", 7, 0, {}, {}, {}}, "-r R forget --keep-daily 7 --keep-last 1 --prune "},
        {{"gfs", 7, 4, 12, 2, 99},
         "-r R forget --keep-daily 7 --keep-weekly 4 --keep-monthly 12 --keep-yearly 2 "
         "--keep-last 1 --prune "},
        {{"Simple", {}, {}, {}, {}, 30},
         "retention policy has no positive keep value (mode=Simple) — refusing to prune (would "
         "delete ALL snapshots)"},
        {{"", 0, {}, {}, 0, {}},
         "retention policy has no positive keep value (mode=) — refusing to prune (would delete "
         "ALL snapshots)"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(join(rmm_restic::forget::forget_args(c.policy, "R")), c.expected);
}

TEST(Parsers, BackupLines) {
    using namespace rmm_restic::ndjson;
    EXPECT_FALSE(parse_line("plain text"));
    auto st = parse_line(R"({"message_type":"status"})");
    ASSERT_TRUE(st && std::holds_alternative<StatusMsg>(*st));
    EXPECT_EQ(std::get<StatusMsg>(*st).total_files, 0u);
    auto pd = parse_line(R"({"message_type":"status","percent_done":1})");
    EXPECT_EQ(std::get<StatusMsg>(*pd).percent_done, 1.0);
    EXPECT_FALSE(parse_line(R"({"message_type":"status","total_files":-1})"));
    EXPECT_FALSE(parse_line(R"({"message_type":"status","total_files":4294967296})"));
    EXPECT_FALSE(parse_line(R"({"message_type":"status","current_files":null})"));
    for (const char* other :
         {R"({"message_type":"verbose_status"})", "[1,2]", R"({"a":1})", R"({"message_type":5})"}) {
        auto o = parse_line(other);
        ASSERT_TRUE(o) << other;
        EXPECT_TRUE(std::holds_alternative<Other>(*o)) << other;
    }
    auto sum = parse_line(R"({"message_type":"summary","snapshot_id":"ab","total_duration":12.5})");
    EXPECT_EQ(std::get<SummaryMsg>(*sum).snapshot_id, "ab");
    EXPECT_EQ(std::get<SummaryMsg>(*sum).total_duration, 12.5);
    EXPECT_EQ(whole_seconds(-2.5), 0u);
    EXPECT_EQ(whole_seconds(5000000000.7), 4294967295u);
    EXPECT_EQ(whole_seconds(12.9), 12u);

    EXPECT_FALSE(parse_restore_line(R"({"message_type":"error"})"));
    auto rs = parse_restore_line(
        R"({"message_type":"status","files_restored":3,"bytes_restored":10,"x":1})");
    ASSERT_TRUE(rs);
    EXPECT_EQ(rs->files_restored, 3u);
    EXPECT_EQ(rs->bytes_restored, 10u);
}

TEST(Parsers, BackupLineHandlerAndJudgement) {
    using rmm_restic::backup::judge;
    using rmm_restic::backup::LineState;
    LineState st;
    st.ingest(R"({"message_type":"summary","total_files_processed":1,"snapshot_id":"a"})");
    st.ingest(R"({"message_type":"summary","total_files_processed":10,"snapshot_id":"b",)"
              R"("total_bytes_processed":99,"total_duration":2.7})");
    st.ingest(R"({"message_type":"error","error":{"message":"boom"}})");
    auto ok = judge(0, "", st);
    EXPECT_TRUE(ok.ok);
    EXPECT_EQ(ok.snapshot_id, "b");
    EXPECT_EQ(ok.files_processed, 10u);
    EXPECT_EQ(ok.duration_seconds, 2u);
    EXPECT_EQ(ok.message, "");
    auto partial = judge(3, "", st);
    EXPECT_TRUE(partial.ok);
    EXPECT_EQ(partial.message, "partial: some source files were unreadable");
    auto failed = judge(1, "tail", st);
    EXPECT_FALSE(failed.ok);
    EXPECT_EQ(failed.message, R"({"message":"boom"})");
    EXPECT_EQ(failed.snapshot_id, "");

    LineState none;
    none.ingest(R"({"message_type":"error"})");
    EXPECT_EQ(judge(1, "x", none).message, "null");
    LineState empty_state;
    EXPECT_EQ(judge(3, "t", empty_state).message, "restic exit 3: t");
    LineState zero;
    zero.ingest(R"({"message_type":"summary","total_files_processed":0})");
    EXPECT_EQ(judge(0, "", zero).message,
              "empty snapshot — 0 files were backed up (check source paths / excludes)");
}

TEST(Parsers, ListingLines) {
    using rmm_restic::list::parse_ls_line;
    auto e = parse_ls_line(R"({"struct_type":"node","path":"/a","type":"file","mtime":"t"})");
    ASSERT_TRUE(e);
    EXPECT_EQ(e->size, 0u);
    EXPECT_EQ(e->node_type, "file");
    EXPECT_FALSE(parse_ls_line(R"({"struct_type":"node","path":"","type":"file"})"));
    EXPECT_FALSE(parse_ls_line(R"({"struct_type":"snapshot","path":"/a"})"));
    EXPECT_FALSE(parse_ls_line("text"));
}

TEST(DumpCommands, PerEngine) {
    using rmm_restic::db::DbCommand;
    using rmm_restic::db::dump_command;
    rmm_restic::config::DatabaseCredentials pg;
    pg.engine = "postgresql";
    pg.host = "h";
    pg.databases = {"shop"};
    EXPECT_EQ(*dump_command(pg),
              (std::vector<DbCommand>{{"pg_dump", {"--host", "h", "--", "shop"}}}));
    pg.databases.clear();
    pg.port = 5433;
    pg.username = "u";
    EXPECT_EQ(*dump_command(pg),
              (std::vector<DbCommand>{
                  {"pg_dumpall", {"--host", "h", "--port", "5433", "--username", "u"}}}));
    pg.databases = {"a", "b"};
    auto two = dump_command(pg);
    ASSERT_EQ(two->size(), 2u);
    EXPECT_EQ((*two)[1].args.back(), "b");
    EXPECT_EQ((*two)[1].args[(*two)[1].args.size() - 3], "--create");
    // Names are operands after "--"; one that libpq would read as a connection string
    // goes in as the quoted value of its "dbname" keyword.
    pg.databases = {"-x"};
    EXPECT_EQ(
        (*dump_command(pg))[0].args,
        (std::vector<std::string>{"--host", "h", "--port", "5433", "--username", "u", "--", "-x"}));
    pg.databases = {R"(host=evil options='-c x' dbname=a\b)"};
    EXPECT_EQ((*dump_command(pg))[0].args.back(),
              R"(--dbname=dbname='host=evil options=\'-c x\' dbname=a\\b')");
    pg.databases = {"postgresql://evil/db"};
    EXPECT_EQ((*dump_command(pg))[0].args.back(), "--dbname=dbname='postgresql://evil/db'");
    pg.databases = {"shop", ""};
    EXPECT_EQ(dump_command(pg).error().to_string(), "policy invalid: empty database name");
    pg.engine = "MySQL";
    EXPECT_EQ(dump_command(pg).error().to_string(), "policy invalid: unsupported db engine: MySQL");

    rmm_restic::config::DatabaseCredentials my;
    my.engine = "mariadb";
    my.host = "127.0.0.1";
    my.port = 3307;
    my.username = "backup";
    my.databases = {"shop", "o'reilly", R"(a\')"};
    auto probe = rmm_restic::db::mysql_noninnodb_probe_command(my);
    EXPECT_EQ(probe.program, "mysql");
    EXPECT_NE(probe.args.back().find(R"( AND table_schema IN ('shop','o''reilly','a\\''')"),
              std::string::npos)
        << probe.args.back();
    std::vector<std::string> tables;
    for (int i = 0; i < 12; ++i) tables.push_back("db.t" + std::to_string(i) + " (MyISAM)");
    const std::string w = rmm_restic::db::noninnodb_warning(tables);
    EXPECT_NE(w.find("but 12 non-InnoDB table(s) are in scope (db.t0 (MyISAM), "),
              std::string::npos);
    EXPECT_NE(w.find("db.t9 (MyISAM), +2 more) — the snapshot"), std::string::npos);
    EXPECT_EQ(rmm_restic::db::noninnodb_warning({}), "");
}

}  // namespace
