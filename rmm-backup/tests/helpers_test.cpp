// Password resolution, the service-account file and its guard, the error classifiers, the
// verify counters and the file-list split.
#include "backup_fixture.hpp"

#include <sys/stat.h>

#include "rmm_base/log.hpp"

namespace backup_test {
namespace {

TEST(ResolvePassword, FirstNonEmptyKeyAndNoKeyIsRefused) {
    rmm_backup::BackupStartConfig cfg;
    cfg.block_encryption_key = "block";
    cfg.encryption_key = "plain";
    EXPECT_EQ(*rmm_backup::resolve_password(cfg), "block");
    cfg.block_encryption_key = "";
    cfg.manifest_encryption_key = "manifest";
    EXPECT_EQ(*rmm_backup::resolve_password(cfg), "manifest");
    rmm_backup::BackupStartConfig none;
    EXPECT_EQ(rmm_backup::resolve_password(none).error().to_string(),
              "policy invalid: backup encryption key required");
    none.encryption_mode = "aes";
    none.encryption_key = "";
    EXPECT_FALSE(rmm_backup::resolve_password(none));
}

TEST(GcsCredentials, WrittenPrivatelyNamedSafelyAndRemovedWithTheGuard) {
    TempDir tmp;
    const fs::path state = tmp.path / "state";
    rmm_backup::ResticRepo repo{"gs:b:", {{"GOOGLE_PROJECT_ID", ""}}, std::string(R"({"k":1})")};
    fs::path path;
    {
        auto guard = rmm_backup::materialize_gcs_credentials(repo, "a/b c-\xc3\xa9", state);
        path = guard.path();
        EXPECT_EQ(path, state / "gcs-sa-a_b_c-_.json");
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        std::ifstream in(path);
        EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), R"({"k":1})");
        EXPECT_FALSE(repo.service_account_json);
        ASSERT_EQ(repo.env.size(), 2u);
        EXPECT_EQ(repo.env[1], (std::pair<std::string, std::string>{
                                   "GOOGLE_APPLICATION_CREDENTIALS", path.string()}));
    }
    EXPECT_FALSE(fs::exists(path));
    rmm_backup::ResticRepo plain{"b2:x:", {}, std::nullopt};
    auto none = rmm_backup::materialize_gcs_credentials(plain, "id", state);
    EXPECT_TRUE(none.path().empty());
    EXPECT_TRUE(plain.env.empty());
}

TEST(Classifiers, WrongPasswordWinsAndCaseIsIgnored) {
    EXPECT_TRUE(rmm_backup::is_wrong_password("Fatal: WRONG PASSWORD OR NO KEY FOUND"));
    EXPECT_TRUE(
        rmm_backup::is_wrong_password("the password is incorrect\nrepository does not exist"));
    EXPECT_TRUE(
        rmm_backup::is_repo_not_initialized("Is there a repository at the following location?"));
    EXPECT_TRUE(rmm_backup::is_repo_not_initialized("unable to open config file: stat"));
    EXPECT_FALSE(rmm_backup::is_repo_not_initialized("permission denied"));
}

TEST(CheckCounters, SummaryAndErrorLines) {
    rmm_backup::CheckCounters c;
    c.ingest_line(R"({"message_type":"error","error":"x"})");
    c.ingest_line(
        "  {\"message_type\":\"summary\",\"num_errors\":0,\"broken_packs\":[\"a\",\"b\",\"c\"]}  ");
    EXPECT_TRUE(c.summary_seen);
    EXPECT_EQ(c.broken_packs, 3u);
    EXPECT_EQ(c.error_lines, 1u);
    rmm_backup::CheckCounters odd;
    odd.ingest_line(R"({"message_type":"summary","num_errors":-1})");
    EXPECT_EQ(odd.num_errors, 0u);
    odd.ingest_line(R"({"message_type":"summary","num_errors":2.5})");
    EXPECT_EQ(odd.num_errors, 0u);
    // Plain text is no error line.
    rmm_backup::CheckCounters text;
    text.ingest_line("error for tree 1:");
    EXPECT_EQ(text.error_lines, 0u);
}

TEST(FileList, SplitKeepsOrderAndEveryPartFitsThePayloadLimit) {
    rmm_protocol::BackupFileListResultEvent ev;
    ev.correlation_id = "c";
    ev.source_job_id = "s";
    ev.success = true;
    for (int i = 0; i < 500; ++i)
        ev.entries.push_back({.path = "/data/file-" + std::to_string(i),
                              .size_bytes = 10,
                              .mtime = "2026-12-14T17:00:00Z",
                              .node_type = "file"});
    const rmm_agent_api::LinkPublisher link(nullptr, rmm_agent_api::Subjects{"t", "a"});
    auto parts = rmm_backup::split_file_list(ev, link.envelope(), 2000);
    ASSERT_GT(parts.size(), 1u);
    std::size_t next = 0;
    for (const auto& p : parts) {
        EXPECT_EQ(p.correlation_id, "c");
        rmm_protocol::AgentEvent env = link.envelope();
        env.event = p;
        EXPECT_LE(env.encode_to_vec().size(), 2000u);
        for (const auto& e : p.entries) EXPECT_EQ(e.path, "/data/file-" + std::to_string(next++));
    }
    EXPECT_EQ(next, 500u);
    EXPECT_EQ(rmm_backup::split_file_list(ev, link.envelope(), 1 << 20).size(), 1u);
}

// What runs the agent did not see end left in the state directory (a password file, a
// restic temporary directory with the pack file of a killed restic) goes when the backup
// service starts.
TEST(BackupService, StartSweepsWhatEarlierRunsLeft) {
    TempDir tmp;
    const fs::path state = tmp.path / "state";
    auto left = rmm_restic::process::make_run_temp_dir(state);
    ASSERT_TRUE(left) << left.error();
    write_file(*left / "restic-temp-pack-2718", "");
    write_file(state / "restic-pw-1-0", "pw");
    write_file(state / "notes.txt", "not the agent's");
    rmm_backup::BackupConfig cfg;
    cfg.paths.state_dir = state;
    rmm_agent_api::HandlerRegistry registry;
    auto runtime = rmm_base::rt::Runtime::create({});
    ASSERT_TRUE(runtime);
    auto service = rmm_backup::register_handlers(registry, cfg, (*runtime)->executor());
    rmm_base::log::ScopedCapture logs;
    auto started = (*runtime)->block_on(service->start());
    EXPECT_TRUE(started);
    const auto swept = logs.with_event("backup.state.swept");
    ASSERT_EQ(swept.size(), 1u);
    EXPECT_EQ(swept[0].field("files"), "2");
    EXPECT_FALSE(fs::exists(*left));
    EXPECT_EQ(files_in(state), 1u);
    (*runtime)->block_on(service->stop(std::chrono::seconds(5)));
}

}  // namespace
}  // namespace backup_test
