// Backups and restores at the real locations, in a private mount namespace whose /srv,
// /opt and /var/opt are fresh tmpfs mounts: a restore to "/" puts a directory back in
// place, and a backup of a directory above the agent's own ones leaves out its
// credentials and the live restic password file, which the runner keeps in the agent's
// state directory.
#include "backup_fixture.hpp"

#include <sys/mount.h>

#include <algorithm>
#include <cstdlib>
#include <variant>

#include "rmm_testing/mount_ns.hpp"

namespace backup_test {
namespace {

constexpr const char* kNsVar = "RMM_BACKUP_OWN_FILES_NS";

// Before any thread exists: continue inside a private mount namespace.
const int kReexec = (rmm_testing::reexec_in_private_mount_ns(kNsVar), 0);

const std::string kJob = "a1111111-2222-4333-8444-555555555555";
const std::string kJob2 = "a2111111-2222-4333-8444-555555555555";
const std::string kCreds = "-----BEGIN NATS USER JWT-----\neyJ0eXAi.secret-seed\n";

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

std::string start_config(const fs::path& repo, const std::vector<std::string>& sources) {
    std::string s = R"({"storageCredentials":{"provider":"local","localPath":")" + repo.string() +
                    R"("},"encryptionKey":"pw","sourcePaths":[)";
    for (std::size_t i = 0; i < sources.size(); ++i) s += (i ? ",\"" : "\"") + sources[i] + "\"";
    return s + "]}";
}

class OwnFiles : public ::testing::Test {
  protected:
    void SetUp() override {
        if (std::getenv(kNsVar) == nullptr)
            GTEST_SKIP() << rmm_testing::mount_ns_unavailable().value_or(
                "not in the private mount namespace this test makes");
        for (const char* dir : {"/srv", "/opt", "/var/opt"})
            ASSERT_EQ(rmm_testing::mount_fresh_tmpfs(dir), 0) << dir;
        // The production layout: state and cache under /var/opt/veltrane/agent-server.
        cfg_.paths = {};
        // A restic that notes its arguments (the password file's path among them).
        write_file("/srv/bin/restic",
                   "#!/bin/sh\necho \"$@\" >> /srv/restic-args.log\nexec /usr/bin/restic \"$@\"\n",
                   fs::perms::owner_all);
        cfg_.restic_program = "/srv/bin/restic";
    }
    void TearDown() override {
        for (const char* dir : {"/var/opt", "/opt", "/srv"}) ::umount2(dir, MNT_DETACH);
    }

    // Sends `cmd` and waits for the first event of type T or a failure.
    template <class T, class Cmd>
    std::variant<T, rmm_protocol::BackupJobFailedEvent> run(Harness& h, const Cmd& cmd) {
        h.events().clear();
        EXPECT_EQ(h.send(cmd).status, 3);
        EXPECT_TRUE(h.events().wait_for([](const auto& seen) {
            return !payloads<T>(seen).empty() ||
                   !payloads<rmm_protocol::BackupJobFailedEvent>(seen).empty();
        }));
        const auto evs = h.events().events();
        if (auto ok = payloads<T>(evs); !ok.empty()) return ok[0];
        return payloads<rmm_protocol::BackupJobFailedEvent>(evs).at(0);
    }

    rmm_backup::BackupConfig cfg_;
};

TEST_F(OwnFiles, RestoreToRootPutsTheDirectoryBackInPlace) {
    write_file("/srv/data/a.txt", "alpha");
    write_file("/srv/data/sub/b.txt", "beta beta");
    Harness h(cfg_);
    rmm_protocol::BackupStartCommand start;
    start.job_id = kJob;
    start.config_json = start_config("/srv/repo", {"/srv/data"});
    auto backed_up = run<rmm_protocol::BackupCompleteEvent>(h, start);
    ASSERT_EQ(backed_up.index(), 0u) << std::get<1>(backed_up).error_message;

    write_file("/srv/data/a.txt", "changed");
    fs::remove_all("/srv/data/sub");
    rmm_protocol::BackupRestoreCommand restore;
    restore.restore_id = "restore-root";
    restore.source_job_id = kJob;
    restore.target_path = "/";
    restore.config_json = start_config("/srv/repo", {});
    auto restored = run<rmm_protocol::BackupCompleteEvent>(h, restore);
    ASSERT_EQ(restored.index(), 0u) << std::get<1>(restored).error_message;
    EXPECT_EQ(std::get<0>(restored).job_id, "restore-root");
    EXPECT_EQ(read_file("/srv/data/a.txt"), "alpha");
    EXPECT_EQ(read_file("/srv/data/sub/b.txt"), "beta beta");
    EXPECT_FALSE(fs::exists("/srv/data/srv"));
    EXPECT_NE(read_file("/srv/restic-args.log")
                  .find("restore latest --target / --json --tag jobId=" + kJob + "\n"),
              std::string::npos);
}

TEST_F(OwnFiles, TheAgentsSecretsStayOutOfBackupsAndItsDirectoriesOutOfRestores) {
    write_file("/var/opt/veltrane/agent-server/nats.creds", kCreds);
    write_file("/var/opt/app/keep.txt", "keep");
    write_file("/opt/veltrane/agent-server/bin/agent-server", "the agent", fs::perms::owner_all);
    write_file("/opt/app/tool.txt", "tool");
    Harness h(cfg_);
    rmm_protocol::BackupStartCommand start;
    start.job_id = kJob2;
    start.config_json = start_config("/srv/repo", {"/var/opt", "/opt"});
    auto backed_up = run<rmm_protocol::BackupCompleteEvent>(h, start);
    ASSERT_EQ(backed_up.index(), 0u) << std::get<1>(backed_up).error_message;
    EXPECT_EQ(std::get<0>(backed_up).files, 2u);  // keep.txt and tool.txt

    // The backup's restic read its password from the agent's state directory.
    const std::string args = read_file("/srv/restic-args.log");
    const auto at = args.find("--password-file /var/opt/veltrane/agent-server/state/restic-pw-");
    ASSERT_NE(at, std::string::npos) << args;
    EXPECT_EQ(files_in("/var/opt/veltrane/agent-server/state"), 0u);

    rmm_protocol::BackupListFilesCommand list;
    list.correlation_id = "list-own";
    list.source_job_id = kJob2;
    list.storage_credentials_json = R"({"provider":"local","localPath":"/srv/repo"})";
    list.encryption_key_b64 = "pw";
    auto listed = run<rmm_protocol::BackupFileListResultEvent>(h, list);
    ASSERT_EQ(listed.index(), 0u);
    const auto& entries = std::get<0>(listed).entries;
    std::vector<std::string> paths;
    for (const auto& e : entries) paths.push_back(e.path);
    EXPECT_NE(std::find(paths.begin(), paths.end(), "/var/opt/app/keep.txt"), paths.end());
    EXPECT_NE(std::find(paths.begin(), paths.end(), "/opt/app/tool.txt"), paths.end());
    for (const auto& p : paths) EXPECT_EQ(p.find("veltrane"), std::string::npos) << p;

    // A source reached through a linked parent is backed up at its real place, where the
    // exclusions apply: restic given the linked form would carry the agent's directory in
    // under a path no exclusion names.
    fs::create_directory_symlink("/var", "/srv/l");
    start.job_id = "linked parent";
    start.config_json = start_config("/srv/repo", {"/srv/l/opt"});
    auto linked = run<rmm_protocol::BackupCompleteEvent>(h, start);
    ASSERT_EQ(linked.index(), 0u) << std::get<1>(linked).error_message;
    EXPECT_EQ(std::get<0>(linked).files, 1u);  // keep.txt
    list.source_job_id.clear();
    auto linked_listing = run<rmm_protocol::BackupFileListResultEvent>(h, list);
    ASSERT_EQ(linked_listing.index(), 0u);
    bool kept = false;
    for (const auto& e : std::get<0>(linked_listing).entries) {
        EXPECT_EQ(e.path.find("veltrane"), std::string::npos) << e.path;
        kept = kept || e.path == "/var/opt/app/keep.txt";
    }
    EXPECT_TRUE(kept);

    // Sources inside the agent's directories are refused.
    start.job_id = "a3111111-2222-4333-8444-555555555555";
    start.config_json = start_config("/srv/repo", {"/var/opt/veltrane/agent-server"});
    auto refused = run<rmm_protocol::BackupCompleteEvent>(h, start);
    ASSERT_EQ(refused.index(), 1u);
    EXPECT_EQ(std::get<1>(refused).error_code, "SOURCE_VALIDATION_FAILED");
    EXPECT_EQ(std::get<1>(refused).error_message,
              "policy invalid: path /var/opt/veltrane/agent-server is inside blocklisted prefix "
              "/var/opt/veltrane");

    // Restores into them are refused before restic runs.
    for (const std::string target :
         {"/opt/veltrane/agent-server/bin", "/var/opt/veltrane/agent-server"}) {
        rmm_protocol::BackupRestoreCommand restore;
        restore.restore_id = "restore-own";
        restore.target_path = target;
        restore.config_json = start_config("/srv/repo", {});
        const auto reply = h.send(restore);
        EXPECT_EQ(reply.status, 4) << target;
        EXPECT_EQ(reply.error_code, "RESTORE_TARGET_INVALID") << target;
    }
    EXPECT_EQ(read_file("/opt/veltrane/agent-server/bin/agent-server"), "the agent");
    EXPECT_EQ(read_file("/var/opt/veltrane/agent-server/nats.creds"), kCreds);
}

}  // namespace
}  // namespace backup_test
