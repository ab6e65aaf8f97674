// Job-id, source and restore-target checks on a temporary tree.
#include <gtest/gtest.h>

#include <filesystem>

#include "rmm_backup/paths.hpp"

namespace {

namespace fs = std::filesystem;
using namespace rmm_backup::paths;

std::string err_of(const tl::expected<void, std::string>& r) {
    return r ? "ok" : r.error();
}

TEST(ValidateJobId, Table) {
    const std::vector<std::pair<std::string, std::string>> cases{
        {"0aF3c9e2-1b4D-4c5e-8f9a-0123456789Ab", "ok"},
        {std::string(35, 'a'), "expected 36-char UUID, got 35 chars"},
        {"0af3c9e2x1b4d-4c5e-8f9a-0123456789ab", "expected '-' at position 8, got 'x'"},
        {"gaf3c9e2-1b4d-4c5e-8f9a-0123456789ab", "non-hex character at position 0: 'g'"},
        {"0af3c9e2-1b4d-4c5e-8f9a-0123456789\nb", "non-hex character at position 34: '\\n'"},
        {"0af3c9e2-1b4d-4c5e-8f9a-0123456789a\xe9", "non-hex character at position 35: '\xc3\xa9'"},
        {"é-0af3c9e2-1b4d-4c5e-8f9a-012345678", "non-hex character at position 0: '\xc3\x83'"},
    };
    for (const auto& [id, want] : cases) EXPECT_EQ(err_of(validate_job_id(id)), want) << id;
}

// A database job's id names its dump and password files: any text that is one file name in
// the state directory passes; one that would leave the directory, or make no name, does not.
TEST(FileNameJobId, OnlyIdsThatCannotNameOneFileAreRefused) {
    const std::string refused =
        "job id cannot name a file: it must not be empty, \".\" or \"..\", hold \"/\" or NUL, "
        "or exceed 200 bytes";
    const std::vector<std::pair<std::string, std::string>> cases{
        {"nightly db #3", "ok"},
        {"0aF3c9e2-1b4D-4c5e-8f9a-0123456789Ab", "ok"},
        {"..x", "ok"},
        {"-rf", "ok"},
        {std::string(200, 'a'), "ok"},
        {"", refused},
        {".", refused},
        {"..", refused},
        {"../../etc/cron.d/x", refused},
        {"a/b", refused},
        {std::string("a\0b", 3), refused},
        {std::string(201, 'a'), refused},
    };
    for (const auto& [id, want] : cases) EXPECT_EQ(err_of(check_file_name_id(id)), want) << id;
}

TEST(Blocklist, PrefixesByWholeComponents) {
    const std::vector<std::pair<std::string, std::string>> cases{
        {"/etc", "path /etc is inside blocklisted prefix /etc"},
        {"/etc/ssh", "path /etc/ssh is inside blocklisted prefix /etc"},
        {"/etcetera", "ok"},
        {"/var/lib/docker/volumes/app",
         "path /var/lib/docker/volumes/app is inside blocklisted prefix /var/lib/docker"},
        {"/var/lib/dockerfile", "ok"},
        {"/var/lib/mysql-files", "ok"},
        {"/home/alice/.ssh", "path /home/alice/.ssh descends into a .ssh directory"},
        {"/home/alice/.ssh/keys", "path /home/alice/.ssh/keys descends into a .ssh directory"},
        {"/home/alice/.sshx", "ok"},
        {"/", "ok"},
        // The agent's own configuration, state and programs.
        {"/etc/opt/veltrane/agent-server",
         "path /etc/opt/veltrane/agent-server is inside blocklisted prefix /etc"},
        {"/var/opt/veltrane/agent-server/nats.creds",
         "path /var/opt/veltrane/agent-server/nats.creds is inside blocklisted prefix "
         "/var/opt/veltrane"},
        {"/opt/veltrane", "path /opt/veltrane is inside blocklisted prefix /opt/veltrane"},
        {"/var/opt", "ok"},
        {"/opt/veltranex", "ok"},
    };
    for (const auto& [p, want] : cases) EXPECT_EQ(err_of(ensure_blocklist(p)), want) << p;
}

class SourceTree : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/backup-paths-XXXXXX";
        root_ = ::mkdtemp(tmpl);
        fs::create_directories(root_ / "srv" / "data");
        fs::create_directory_symlink("/etc", root_ / "conf");
    }
    void TearDown() override { fs::remove_all(root_); }
    fs::path root_;
};

TEST_F(SourceTree, SourcesAreCanonicalisedThenChecked) {
    const std::string srv = (root_ / "srv").string();
    EXPECT_EQ(validate_source_path("").error(), "empty source path");
    EXPECT_EQ(validate_source_path(srv + "/../etc").error(),
              "source contains parent-directory reference: " + srv + "/../etc");
    EXPECT_EQ(validate_source_path(srv + "/data/..").error(),
              "source contains parent-directory reference: " + srv + "/data/..");
    EXPECT_EQ(validate_source_path(srv + "/missing").error(),
              "could not canonicalise " + srv + "/missing: No such file or directory (os error 2)");
    EXPECT_EQ(*validate_source_path((root_ / "conf").string()), "/etc");
    EXPECT_EQ(*validate_source_path(srv + "/./data"), srv + "/data");

    auto through_link = rmm_backup::validate_sources({srv, (root_ / "conf").string()});
    ASSERT_FALSE(through_link);
    EXPECT_EQ(through_link.error().to_string(),
              "policy invalid: path /etc is inside blocklisted prefix /etc");
    EXPECT_EQ(rmm_backup::validate_sources({srv, "/proc/1"}).error().to_string(),
              "policy invalid: path /proc/1 is inside blocklisted prefix /proc");
    EXPECT_TRUE(rmm_backup::validate_sources({}));
    EXPECT_EQ(*rmm_backup::validate_sources({"/"}), std::vector<std::string>{"/"});
}

TEST(BlockedExcludes, SourcesAboveBlockedPrefixes) {
    EXPECT_EQ(blocked_excludes({"/srv"}), std::vector<std::string>{".ssh"});
    EXPECT_EQ(blocked_excludes({"/var/lib"}),
              (std::vector<std::string>{"/var/lib/mysql", "/var/lib/postgresql", "/var/lib/docker",
                                        ".ssh"}));
    EXPECT_EQ(blocked_excludes({"/var/opt", "/srv"}),
              (std::vector<std::string>{"/var/opt/veltrane", ".ssh"}));
    EXPECT_EQ(blocked_excludes({"/opt"}), (std::vector<std::string>{"/opt/veltrane", ".ssh"}));
    const auto all = blocked_excludes({"/"});
    EXPECT_EQ(all.size(), kBlockedPrefixes.size() + 1);
}

TEST_F(SourceTree, RestoreTargets) {
    const std::string ok_target = (root_ / "restore" / "new").string();
    const std::vector<std::pair<std::string, std::string>> cases{
        {ok_target, "ok"},
        {(root_ / "a..b").string(), "ok"},
        {"", "restore target must be an absolute path without '..'"},
        {"relative/x", "restore target must be an absolute path without '..'"},
        {"/srv/../etc", "restore target must be an absolute path without '..'"},
        {"/srv/..", "restore target must be an absolute path without '..'"},
        {"/", "ok"},
        {"//", "ok"},
        // Only the agent's own directories are kept out, by text and through a link.
        {"/etc/x", "ok"},
        {"/home/u/.ssh", "ok"},
        {(root_ / "conf" / "new").string(), "ok"},
        {(root_ / "conf" / "opt" / "veltrane" / "x").string(),
         "path /etc/opt/veltrane/x is inside blocklisted prefix /etc/opt/veltrane"},
        {"/etc/opt/veltrane/agent-server",
         "path /etc/opt/veltrane/agent-server is inside blocklisted prefix /etc/opt/veltrane"},
        {"/opt/veltrane/agent-server/bin",
         "path /opt/veltrane/agent-server/bin is inside blocklisted prefix /opt/veltrane"},
        {"/var/opt/veltrane/agent-server/state",
         "path /var/opt/veltrane/agent-server/state is inside blocklisted prefix "
         "/var/opt/veltrane"},
        {"/var/opt", "ok"},
    };
    for (const auto& [t, want] : cases) EXPECT_EQ(err_of(check_restore_target(t)), want) << t;
}

}  // namespace
