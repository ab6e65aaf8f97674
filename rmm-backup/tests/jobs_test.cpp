// The backup feature through its handlers, with real restic on local repositories: events,
// retention, listing, verify, restore, cancellation, the storage test and bad input.
#include "backup_fixture.hpp"

#include <sys/stat.h>

#include <algorithm>

#include "rmm_base/log.hpp"
#include "rmm_base/process.hpp"

namespace backup_test {
namespace {

const std::string kJob = "11111111-2222-4333-8444-555555555555";
const std::string kJob2 = "21111111-2222-4333-8444-555555555555";
const std::string kCancelJob = "31111111-2222-4333-8444-555555555555";

std::string local_creds(const fs::path& repo) {
    return R"({"provider":"local","localPath":")" + repo.string() + R"("})";
}

std::string start_config(const fs::path& repo, const std::vector<std::string>& sources,
                         const std::string& extra = "") {
    std::string s = R"({"storageCredentials":)" + local_creds(repo) +
                    R"(,"encryptionKey":"pw","sourcePaths":[)";
    for (std::size_t i = 0; i < sources.size(); ++i) s += (i ? ",\"" : "\"") + sources[i] + "\"";
    return s + "]" + extra + "}";
}

std::vector<int> statuses(const std::vector<Published>& evs, const std::string& id) {
    std::vector<int> out;
    for (const auto& s : payloads<rmm_protocol::BackupStatusEvent>(evs))
        if (s.job_id == id) out.push_back(s.status);
    return out;
}

template <class T>
std::vector<T> of_id(const std::vector<Published>& evs, const std::string& id) {
    std::vector<T> out;
    for (auto& p : payloads<T>(evs))
        if (p.job_id == id) out.push_back(p);
    return out;
}

class BackupJobs : public ::testing::Test {
  protected:
    void SetUp() override {
        cfg_.paths.state_dir = tmp_.path / "state";
        cfg_.paths.cache_dir = tmp_.path / "cache";
        // restic itself, noting each run's arguments one a line, a blank line after them.
        args_log_ = tmp_.path / "restic-args.log";
        write_file(tmp_.path / "bin" / "restic",
                   "#!/bin/sh\nprintf '%s\\n' \"$@\" '' >> " + args_log_.string() +
                       "\nexec restic \"$@\"\n",
                   fs::perms::owner_all);
        cfg_.restic_program = (tmp_.path / "bin" / "restic").string();
        src_ = tmp_.path / "src";
        write_file(src_ / "docs" / "a.txt", "alpha");
        write_file(src_ / "docs" / "b.txt", "beta beta");
        write_file(src_ / ".ssh" / "id_ed25519", "private key");
        repo_ = tmp_.path / "repo";
    }
    TempDir tmp_;
    rmm_backup::BackupConfig cfg_;
    fs::path src_;
    fs::path repo_;
    fs::path args_log_;
};

// The argument lists of the restic runs noted so far, in order, each without the password
// file pair the runner puts in front.
std::vector<std::vector<std::string>> read_lines(const fs::path& log) {
    std::vector<std::vector<std::string>> runs(1);
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);) {
        if (line.empty()) {
            runs.emplace_back();
            continue;
        }
        runs.back().push_back(line);
    }
    runs.pop_back();
    for (auto& r : runs)
        if (r.size() >= 2 && r[0] == "--password-file") r.erase(r.begin(), r.begin() + 2);
    return runs;
}

TEST_F(BackupJobs, BackupThenListVerifyAndRestore) {
    Harness h(cfg_);
    rmm_base::log::ScopedCapture logs;
    rmm_protocol::BackupStartCommand start;
    start.job_id = kJob;
    start.config_json =
        start_config(repo_, {src_.string()}, R"(,"retentionPolicy":{"mode":"simple","days":30})");
    auto reply = h.send(start);
    EXPECT_EQ(reply.correlation_id, kJob);
    EXPECT_EQ(reply.status, 3);
    ASSERT_TRUE(h.events().wait_for([](const auto& seen) {
        return !payloads<rmm_protocol::BackupCompleteEvent>(seen).empty() ||
               !payloads<rmm_protocol::BackupJobFailedEvent>(seen).empty();
    }));
    auto evs = h.events().events();
    EXPECT_EQ(statuses(evs, kJob), (std::vector<int>{2, 3, 4}));
    ASSERT_TRUE(payloads<rmm_protocol::BackupJobFailedEvent>(evs).empty())
        << payloads<rmm_protocol::BackupJobFailedEvent>(evs)[0].error_message;
    const auto done = payloads<rmm_protocol::BackupCompleteEvent>(evs).at(0);
    EXPECT_EQ(done.files, 2u);  // the .ssh directory is excluded
    EXPECT_EQ(done.bytes, 14u);
    EXPECT_EQ(done.snapshot_id.size(), 8u);
    EXPECT_EQ(kind_of(evs.back()), "backup_complete");
    EXPECT_EQ(evs.back().subject, "tenant.t1.agent.a1.event.backup_complete");
    EXPECT_TRUE(logs.has_event("backup.repo.init"));
    EXPECT_FALSE(h.feature().has_job(kJob));
    EXPECT_EQ(files_in(cfg_.paths.state_dir), 0u);

    // The listing of the job's latest snapshot, split over events by the payload limit.
    h.events().clear();
    h.events().set_max_payload(400);
    rmm_protocol::BackupListFilesCommand list;
    list.correlation_id = "list-1";
    list.source_job_id = kJob;
    list.storage_credentials_json = local_creds(repo_);
    list.encryption_key_b64 = "pw";
    EXPECT_EQ(h.send(list).status, 3);
    ASSERT_TRUE(h.events().wait_for([](const auto& seen) {
        std::size_t n = 0;
        for (const auto& l : payloads<rmm_protocol::BackupFileListResultEvent>(seen))
            n += l.entries.size();
        return n >= 5;
    }));
    std::vector<rmm_protocol::BackupFileEntry> listed;
    const auto parts = payloads<rmm_protocol::BackupFileListResultEvent>(h.events().events());
    EXPECT_GT(parts.size(), 1u);
    for (const auto& part : parts) {
        EXPECT_EQ(part.correlation_id, "list-1");
        EXPECT_TRUE(part.success);
        for (const auto& e : part.entries) listed.push_back(e);
    }
    ASSERT_FALSE(listed.empty());
    EXPECT_EQ(listed.back().path, (src_ / "docs" / "b.txt").string());
    EXPECT_EQ(listed.back().size_bytes, 9u);
    EXPECT_EQ(listed.back().node_type, "file");
    EXPECT_EQ(listed.front().node_type, "dir");
    // restic's RFC 3339 modification time, e.g. "2026-12-15T04:00:32.987377497Z".
    EXPECT_EQ(listed.back().mtime.substr(4, 1) + listed.back().mtime.substr(10, 1), "-T")
        << listed.back().mtime;
    h.events().set_max_payload(1024 * 1024);

    // Verify.
    h.events().clear();
    rmm_protocol::BackupVerifyCommand verify;
    verify.verify_id = "verify-1";
    verify.job_id = kJob;
    verify.config_json = start_config(repo_, {});
    auto vr = h.send(verify);
    EXPECT_EQ(vr.correlation_id, "verify-1");
    ASSERT_TRUE(h.events().wait_for([](const auto& seen) {
        return !payloads<rmm_protocol::BackupVerifyResultEvent>(seen).empty();
    }));
    const auto v = payloads<rmm_protocol::BackupVerifyResultEvent>(h.events().events()).at(0);
    EXPECT_TRUE(v.success) << v.error_message;
    EXPECT_EQ(v.result, "passed");
    EXPECT_EQ(v.verify_id, "verify-1");
    EXPECT_EQ(v.job_id, kJob);
    // On the wire the job id is field 1 and the verify id field 2, as the control plane's
    // schema has them.
    const auto wire = rmm_protocol::codec::encode(v);
    const std::string head(wire.begin(), wire.begin() + 2 + kJob.size() + 2 + 8);
    EXPECT_EQ(head, std::string("\x0a\x24") + kJob + "\x12\x08verify-1");

    // Restore, and a restore whose filter matches nothing. restic's restore runs as asked:
    // no second pass over the restored files. The counts are restic's: one that prints no
    // restore records reports none, and a filter that matched nothing then restores nothing.
    h.events().clear();
    rmm_protocol::BackupRestoreCommand restore;
    restore.restore_id = "restore-1";
    restore.source_job_id = kJob;
    restore.target_path = (tmp_.path / "out").string();
    restore.config_json = start_config(
        repo_, {},
        R"(,"includePaths":[")" + src_.string() + R"(/docs",5,")" + src_.string() + R"("])");
    EXPECT_EQ(h.send(restore).status, 3);
    rmm_protocol::BackupRestoreCommand empty = restore;
    empty.restore_id = "restore-2";
    empty.target_path = (tmp_.path / "out2").string();
    empty.config_json = start_config(repo_, {}, R"(,"includePaths":["/no/such/file"])");
    EXPECT_EQ(h.send(empty).status, 3);
    ASSERT_TRUE(h.events().wait_for([](const auto& seen) {
        return payloads<rmm_protocol::BackupCompleteEvent>(seen).size() +
                   payloads<rmm_protocol::BackupJobFailedEvent>(seen).size() >=
               2;
    }));
    evs = h.events().events();
    const auto restored = of_id<rmm_protocol::BackupCompleteEvent>(evs, "restore-1");
    ASSERT_EQ(restored.size(), 1u);
    EXPECT_EQ(restored[0].snapshot_id, "latest");
    EXPECT_EQ(restored[0].files_changed, 0u);  // duration_seconds
    std::ifstream in(tmp_.path / "out" / src_.relative_path() / "docs" / "b.txt");
    std::string content((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(content, "beta beta");
    const auto restic_ran = read_lines(args_log_);
    // restic's argument lists as run: the backup's canonical source first, the listing's
    // "latest" and the restore's snapshot in their places, no "--" anywhere.
    const std::vector<std::string> backup_ran{"-r",          repo_.string(), "backup",
                                              src_.string(), "--exclude",    ".ssh",
                                              "--json",      "--tag",        "jobId=" + kJob};
    const std::vector<std::string> list_ran{"-r",    repo_.string(),  "ls",    "latest",
                                            "--tag", "jobId=" + kJob, "--json"};
    const std::vector<std::string> restore_ran{"-r",
                                               repo_.string(),
                                               "restore",
                                               "latest",
                                               "--target",
                                               (tmp_.path / "out").string(),
                                               "--json",
                                               "--tag",
                                               "jobId=" + kJob,
                                               "--include",
                                               src_.string() + "/docs",
                                               "--include",
                                               src_.string()};
    for (const auto& want : {backup_ran, list_ran, restore_ran})
        EXPECT_NE(std::find(restic_ran.begin(), restic_ran.end(), want), restic_ran.end())
            << testing::PrintToString(want);
    for (const auto& run : restic_ran)
        EXPECT_EQ(std::find(run.begin(), run.end(), "--"), run.end())
            << testing::PrintToString(run);
    const auto empty_done = of_id<rmm_protocol::BackupCompleteEvent>(evs, "restore-2");
    const auto empty_failed = of_id<rmm_protocol::BackupJobFailedEvent>(evs, "restore-2");
    ASSERT_EQ(empty_done.size() + empty_failed.size(), 1u);
    if (!empty_failed.empty()) {
        EXPECT_EQ(empty_failed[0].error_code, "RESTORE_EMPTY");
    } else {
        EXPECT_EQ(empty_done.at(0).files, 0u);
    }
    EXPECT_FALSE(fs::exists(tmp_.path / "out2" / src_.relative_path()));

    // A second backup of the same job: retention keeps within 30 days, both stay.
    h.events().clear();
    rmm_protocol::BackupStartCommand again = start;
    EXPECT_EQ(h.send(again).status, 3);
    ASSERT_TRUE(h.events().wait_for([](const auto& seen) {
        return !payloads<rmm_protocol::BackupCompleteEvent>(seen).empty();
    }));
    EXPECT_EQ(statuses(h.events().events(), kJob), (std::vector<int>{2, 3, 4}));

    // A corrupted pack fails the check.
    h.events().clear();
    for (const auto& e : fs::recursive_directory_iterator(repo_ / "data"))
        if (e.is_regular_file()) {
            fs::permissions(e.path(), fs::perms::owner_all);
            std::fstream f(e.path(), std::ios::in | std::ios::out | std::ios::binary);
            f.seekp(20);
            f.write("CORRUPTCORRUPT", 14);
        }
    verify.verify_id = "verify-2";
    verify.config_json = start_config(repo_, {}, R"(,"readDataSubset":"100%")");
    EXPECT_EQ(h.send(verify).status, 3);
    ASSERT_TRUE(h.events().wait_for([](const auto& seen) {
        return !payloads<rmm_protocol::BackupVerifyResultEvent>(seen).empty();
    }));
    const auto bad = payloads<rmm_protocol::BackupVerifyResultEvent>(h.events().events()).at(0);
    EXPECT_FALSE(bad.success);
    EXPECT_EQ(bad.result, "failed");
    EXPECT_GE(bad.error_count, 1u);
    EXPECT_EQ(bad.error_message.rfind("restic check exit 1: ", 0), 0u) << bad.error_message;
}

// A job id is any text: restic tags the snapshot with it as given. Only a database job,
// which names its dump and password files after the id, refuses an id that cannot be one
// file name. The verify's data subset reaches restic as given, and restic's own refusal
// comes back in the result.
TEST_F(BackupJobs, JobIdsAndDataSubsetsGoToResticAsGiven) {
    Harness h(cfg_);
    const std::string id = "nightly docs / #1";
    rmm_protocol::BackupStartCommand start;
    start.job_id = id;
    start.config_json = start_config(repo_, {src_.string()});
    EXPECT_EQ(h.send(start).status, 3);
    ASSERT_TRUE(h.events().wait_for([](const auto& seen) {
        return !payloads<rmm_protocol::BackupCompleteEvent>(seen).empty() ||
               !payloads<rmm_protocol::BackupJobFailedEvent>(seen).empty();
    }));
    EXPECT_EQ(statuses(h.events().events(), id), (std::vector<int>{2, 3, 4}));
    auto tagged =
        rmm_base::process::run({.program = "/bin/sh",
                                .args = {"-c", "RESTIC_PASSWORD=pw TMPDIR=" + tmp_.path.string() +
                                                   " restic --no-cache -r " + repo_.string() +
                                                   " snapshots --json --tag 'jobId=" + id + "'"},
                                .env = rmm_base::process::current_env()},
                               {.deadline = 60s});
    ASSERT_TRUE(tagged && tagged->status.success());
    EXPECT_NE(tagged->stdout_bytes.find("\"jobId=" + id + "\""), std::string::npos)
        << tagged->stdout_bytes;

    h.events().clear();
    for (const std::string& bad :
         std::vector<std::string>{"", "..", "../../etc/cron.d/x", std::string(201, 'd')}) {
        start.job_id = bad;
        start.config_json = start_config(repo_, {}, R"(,"backupType":"database")");
        const auto r = h.send(start);
        EXPECT_EQ(r.status, 4) << bad;
        EXPECT_EQ(r.error_code, "BACKUP_CONFIG_INVALID") << bad;
        EXPECT_EQ(r.error_message,
                  "job id cannot name a file: it must not be empty, \".\" or \"..\", hold \"/\" "
                  "or NUL, or exceed 200 bytes");
        EXPECT_FALSE(h.feature().has_job(bad));
    }
    // The same ids are only tags for a file backup.
    start.job_id = "..";
    start.config_json = start_config(repo_, {src_.string()});
    EXPECT_EQ(h.send(start).status, 3);
    ASSERT_TRUE(h.events().wait_for([](const auto& seen) {
        return !payloads<rmm_protocol::BackupCompleteEvent>(seen).empty() ||
               !payloads<rmm_protocol::BackupJobFailedEvent>(seen).empty();
    }));
    EXPECT_EQ(statuses(h.events().events(), ".."), (std::vector<int>{2, 3, 4}));

    h.events().clear();
    rmm_protocol::BackupVerifyCommand verify;
    verify.verify_id = "verify-subset";
    verify.job_id = id;
    verify.config_json = start_config(repo_, {}, R"(,"readDataSubset":"--repo=/x")");
    EXPECT_EQ(h.send(verify).status, 3);
    ASSERT_TRUE(h.events().wait_for([](const auto& seen) {
        return !payloads<rmm_protocol::BackupVerifyResultEvent>(seen).empty();
    }));
    const auto v = payloads<rmm_protocol::BackupVerifyResultEvent>(h.events().events()).at(0);
    EXPECT_FALSE(v.success);
    EXPECT_EQ(v.result, "failed");
    EXPECT_EQ(v.error_message.rfind("restic check exit 1: ", 0), 0u) << v.error_message;
    EXPECT_NE(v.error_message.find("--read-data-subset"), std::string::npos) << v.error_message;
    const auto runs = read_lines(args_log_);
    ASSERT_FALSE(runs.empty());
    EXPECT_EQ(runs.back(), (std::vector<std::string>{"-r", repo_.string(), "check",
                                                     "--read-data-subset", "--repo=/x", "--json"}));
}

// A runner that prints a fixed standard output and error and exits with a fixed code.
class ScriptedRunner final : public rmm_backup::ResticRunner {
  public:
    ScriptedRunner(std::vector<std::string> out, std::string err, int code)
        : out_(std::move(out)), err_(std::move(err)), code_(code) {}
    boost::asio::awaitable<rmm_restic::process::RunOutcome> run(
        rmm_restic::Args, rmm_restic::repo::EnvPairs, std::string,
        rmm_restic::process::LineHandler& on_line, rmm_base::rt::CancellationToken) override {
        for (const auto& l : out_) on_line(l);
        co_return rmm_restic::process::RunOutcome{code_, rmm_restic::process::last_lines(err_),
                                                  err_};
    }

  private:
    std::vector<std::string> out_;
    std::string err_;
    int code_;
};

TEST_F(BackupJobs, ListingOutcomes) {
    const std::string snapshot_line =
        R"({"time":"2026-12-15T04:00:34Z","paths":["/srv/empty"],"id":"84e0ea75","short_id":"84e0ea75","struct_type":"snapshot"})";
    const std::string node_line =
        R"({"name":"a","type":"file","path":"/srv/a","size":3,"mtime":"2026-12-15T04:00:32Z","struct_type":"node"})";
    const std::string ignoring =
        R"(Ignoring "latest", no snapshot matched given filter (Paths:[] Tags:[[jobId=x]] Hosts:[]))";
    struct Case {
        std::vector<std::string> out;
        std::string err;
        int code;
        bool success;
        std::string message;
        std::size_t entries;
    };
    const std::vector<Case> cases{
        // A snapshot with nothing in it, or no output at all: an empty listing.
        {{snapshot_line}, "", 0, true, "", 0},
        {{}, "", 0, true, "", 0},
        {{}, "some warning\n", 0, true, "", 0},
        // restic says that no snapshot matched.
        {{}, ignoring + "\n", 0, false, "snapshot not found: " + ignoring, 0},
        {{snapshot_line, node_line}, "", 0, true, "", 1},
        {{snapshot_line, node_line},
         "Fatal: broken\n",
         1,
         false,
         "restic exit 1: Fatal: broken",
         1},
    };
    for (const auto& c : cases) {
        auto cfg = cfg_;
        cfg.make_runner = [&c] { return std::make_shared<ScriptedRunner>(c.out, c.err, c.code); };
        Harness h(cfg);
        rmm_protocol::BackupListFilesCommand list;
        list.correlation_id = "list-x";
        list.storage_credentials_json = local_creds(repo_);
        EXPECT_EQ(h.send(list).status, 3);
        ASSERT_TRUE(h.events().wait_for([](const auto& seen) {
            return !payloads<rmm_protocol::BackupFileListResultEvent>(seen).empty();
        }));
        const auto ev =
            payloads<rmm_protocol::BackupFileListResultEvent>(h.events().events()).at(0);
        EXPECT_EQ(ev.success, c.success) << c.err;
        EXPECT_EQ(ev.error_code, c.success ? "" : "LIST_FAILED") << c.err;
        EXPECT_EQ(ev.error_message, c.message);
        EXPECT_EQ(ev.entries.size(), c.entries) << c.err;
    }

    // Real restic on a repository without a snapshot of the job.
    Harness h(cfg_);
    ASSERT_EQ(
        rmm_base::process::run(
            {.program = "/bin/sh",
             .args = {"-c", "RESTIC_PASSWORD=pw TMPDIR=" + tmp_.path.string() +
                                " restic -q --no-cache init -r " + repo_.string() + " >/dev/null"},
             .env = rmm_base::process::current_env()},
            {.deadline = 60s})
            ->status.success(),
        true);
    rmm_protocol::BackupListFilesCommand list;
    list.correlation_id = "list-none";
    list.source_job_id = kJob2;
    list.storage_credentials_json = local_creds(repo_);
    list.encryption_key_b64 = "pw";
    EXPECT_EQ(h.send(list).status, 3);
    ASSERT_TRUE(h.events().wait_for([](const auto& seen) {
        return !payloads<rmm_protocol::BackupFileListResultEvent>(seen).empty();
    }));
    const auto none = payloads<rmm_protocol::BackupFileListResultEvent>(h.events().events()).at(0);
    EXPECT_FALSE(none.success);
    EXPECT_EQ(none.error_code, "LIST_FAILED");
    EXPECT_EQ(none.error_message.rfind("snapshot not found: Ignoring \"latest\"", 0), 0u)
        << none.error_message;
}

TEST_F(BackupJobs, CancelMidRunStopsResticAndLeavesNothing) {
    Harness h(cfg_);
    rmm_protocol::BackupStartCommand start;
    start.job_id = kCancelJob;
    start.config_json = start_config(repo_, {"/usr"});
    EXPECT_EQ(h.send(start).status, 3);
    // The same id again while it runs.
    auto twice = h.send(start);
    EXPECT_EQ(twice.status, 5);
    EXPECT_EQ(twice.error_code, "ALREADY_RUNNING");
    EXPECT_EQ(twice.error_message, "backup job " + kCancelJob + " is already running");
    ASSERT_TRUE(h.events().wait_for(
        [](const auto& seen) { return statuses(seen, kCancelJob).size() >= 2; }));
    std::this_thread::sleep_for(1500ms);
    rmm_protocol::BackupCancelCommand cancel;
    cancel.job_id = kCancelJob;
    cancel.reason = "user";
    auto cr = h.send(cancel);
    EXPECT_EQ(cr.status, 3);
    EXPECT_EQ(cr.correlation_id, kCancelJob);
    auto second = h.send(cancel);
    EXPECT_EQ(second.status, 5);
    EXPECT_EQ(second.error_code, "JOB_NOT_FOUND");
    EXPECT_EQ(second.error_message, "no active backup job with id " + kCancelJob);
    ASSERT_TRUE(h.events().wait_for(
        [](const auto& seen) { return statuses(seen, kCancelJob).size() >= 3; }, 90s));
    std::this_thread::sleep_for(500ms);
    const auto evs = h.events().events();
    EXPECT_EQ(statuses(evs, kCancelJob), (std::vector<int>{2, 3, 7}));
    EXPECT_EQ(evs.size(), 3u);
    EXPECT_EQ(files_in(cfg_.paths.state_dir), 0u);
    rmm_base::process::Command locks{.program = "restic",
                                     .args = {"-r", repo_.string(), "--password-file", "/dev/stdin",
                                              "list", "locks", "--no-lock"},
                                     .env = rmm_base::process::current_env()};
    locks.stdin_mode = rmm_base::process::StdinMode::Pipe;
    rmm_base::process::env_set(locks.env, "RESTIC_CACHE_DIR", cfg_.paths.cache_dir.string());
    rmm_base::process::env_set(locks.env, "TMPDIR", tmp_.path.string());
    auto out = rmm_base::process::run(locks, {.deadline = std::chrono::seconds(60)}, "pw");
    ASSERT_TRUE(out);
    EXPECT_TRUE(out->status.success());
    EXPECT_EQ(out->stdout_bytes, "");
}

TEST_F(BackupJobs, JobFailuresAreOneEventWithTheirCode) {
    Harness h(cfg_);
    struct Case {
        std::string id;
        std::string config;
        std::vector<int> statuses;
        std::string code;
        std::string message;  // prefix
    };
    write_file(tmp_.path / "afile", "not a directory");
    const std::vector<Case> cases{
        {"a1111111-2222-4333-8444-555555555555",
         R"({"storageCredentials":{"provider":"ftp"}})",
         {2},
         "REPO_BUILD_FAILED",
         "policy invalid: unsupported storage provider: ftp"},
        {"a2111111-2222-4333-8444-555555555555",
         R"({"storageCredentials":)" + local_creds(repo_) + "}",
         {2},
         "PASSWORD_INVALID",
         "policy invalid: backup encryption key required"},
        {"a3111111-2222-4333-8444-555555555555",
         R"({"storageCredentials":)" + local_creds(repo_) +
             R"(,"encryptionMode":"aes","encryptionKey":""})",
         {2},
         "PASSWORD_INVALID",
         "policy invalid: backup encryption key required"},
        {"a4111111-2222-4333-8444-555555555555",
         start_config(repo_, {"/proc/1"}),
         {2, 3},
         "SOURCE_VALIDATION_FAILED",
         "policy invalid: path /proc/1 is inside blocklisted prefix /proc"},
        {"a5111111-2222-4333-8444-555555555555",
         start_config(repo_, {}),
         {2, 3},
         "BACKUP_FAILED",
         "restic exit 1: "},
        {"a6111111-2222-4333-8444-555555555555",
         R"({"storageCredentials":)" + local_creds(repo_) +
             R"(,"encryptionKey":"other","sourcePaths":[")" + src_.string() + R"("]})",
         {2},
         "REPO_AUTH_FAILED",
         "repository probe failed (wrong password or rotated key): "},
        {"a7111111-2222-4333-8444-555555555555",
         start_config(tmp_.path / "afile" / "repo", {src_.string()}),
         {2},
         "REPO_PROBE_FAILED",
         "repository probe failed (exit 1): Fatal: unable to open repository at "},
        {"a8111111-2222-4333-8444-555555555555",
         start_config(repo_, {}, R"(,"backupType":"database")"),
         {2, 3},
         "BACKUP_FAILED",
         "backup_type=database but no database credentials in config"},
        {"a9111111-2222-4333-8444-555555555555",
         start_config(repo_, {}, R"(,"backupType":"database","database":{"engine":"MySQL"})"),
         {2, 3},
         "BACKUP_FAILED",
         "policy invalid: unsupported db engine: MySQL"},
    };
    for (const auto& c : cases) {
        h.events().clear();
        rmm_protocol::BackupStartCommand start;
        start.job_id = c.id;
        start.config_json = c.config;
        ASSERT_EQ(h.send(start).status, 3) << c.id;
        ASSERT_TRUE(h.events().wait_for([&](const auto& evs) {
            return !payloads<rmm_protocol::BackupJobFailedEvent>(evs).empty();
        })) << c.id;
        std::this_thread::sleep_for(100ms);
        const auto evs = h.events().events();
        EXPECT_EQ(statuses(evs, c.id), c.statuses) << c.id;
        const auto failed = payloads<rmm_protocol::BackupJobFailedEvent>(evs);
        ASSERT_EQ(failed.size(), 1u) << c.id;
        EXPECT_EQ(failed[0].job_id, c.id);
        EXPECT_EQ(failed[0].error_code, c.code) << c.id;
        EXPECT_EQ(failed[0].error_message.rfind(c.message, 0), 0u)
            << c.id << ": " << failed[0].error_message;
        EXPECT_TRUE(failed[0].retryable);
        EXPECT_EQ(files_in(cfg_.paths.state_dir), 0u) << c.id;
    }
}

TEST_F(BackupJobs, StorageTestRepliesWithItsOutcome) {
    auto cfg = cfg_;
    Harness h(cfg);
    auto test = [&](const std::string& config) {
        rmm_protocol::BackupTestStorageCommand cmd;
        cmd.test_id = "test-1";
        cmd.config_json = config;
        auto r = h.send(cmd);
        EXPECT_EQ(r.correlation_id, "test-1");
        return r;
    };
    // A bare storage object; no repository there yet.
    auto missing = test(R"({"encryptionKey":"pw",)" + local_creds(repo_).substr(1));
    EXPECT_EQ(missing.status, 3);
    EXPECT_EQ(missing.result_json.rfind(R"({"error":")", 0), 0u) << missing.result_json;
    EXPECT_NE(missing.result_json.find("Is there a repository at the following location?"),
              std::string::npos)
        << missing.result_json;
    EXPECT_NE(missing.result_json.find(R"(","ok":false})"), std::string::npos);
    auto provider = test(R"({"storageCredentials":{"provider":"ftp"}})");
    EXPECT_EQ(provider.result_json,
              R"({"error":"policy invalid: unsupported storage provider: ftp","ok":false})");
    // A repository made by a backup answers ok with its key.
    rmm_protocol::BackupStartCommand start;
    start.job_id = kJob2;
    start.config_json = start_config(repo_, {src_.string()});
    h.send(start);
    ASSERT_TRUE(h.events().wait_for([](const auto& seen) {
        return !payloads<rmm_protocol::BackupCompleteEvent>(seen).empty();
    }));
    EXPECT_EQ(test(R"({"storageCredentials":)" + local_creds(repo_) + R"(,"encryptionKey":"pw"})")
                  .result_json,
              R"({"ok":true})");
    // The first present key decides, even when empty: restic refuses the empty password
    // (its standard input is the null device, so it never waits for one there).
    const auto empty_key = test(R"({"storageCredentials":)" + local_creds(repo_) +
                                R"(,"encryptionKey":"","blockEncryptionKey":"pw"})");
    EXPECT_EQ(empty_key.result_json.rfind(R"({"error":")", 0), 0u) << empty_key.result_json;
    EXPECT_NE(empty_key.result_json.find("an empty password is not a password"), std::string::npos)
        << empty_key.result_json;
    EXPECT_TRUE(h.events().events().size() == 4u);
}

TEST_F(BackupJobs, StorageTestIsBounded) {
    auto cfg = cfg_;
    write_file(tmp_.path / "slow-restic", "#!/bin/sh\nsleep 30\n", fs::perms::owner_all);
    cfg.restic_program = (tmp_.path / "slow-restic").string();
    cfg.storage_test_limit = 1s;
    cfg.stop_grace = 200ms;
    cfg.unlock_limit = 1s;  // the lock removal after the stopped probe hangs alike
    Harness h(cfg);
    rmm_protocol::BackupTestStorageCommand cmd;
    cmd.test_id = "t";
    cmd.config_json = local_creds(repo_);
    const auto started = std::chrono::steady_clock::now();
    auto r = h.send(cmd);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    EXPECT_EQ(r.result_json, R"({"error":"restic probe timed out after 1s","ok":false})");
}

TEST_F(BackupJobs, BadInputIsAnsweredAndLeavesNothing) {
    Harness h(cfg_);
    struct Case {
        std::function<rmm_protocol::CommandReply()> send;
        std::string id;
        int status;
        std::string code;
        std::string message;
    };
    auto start = [&](const std::string& id, const std::string& config) {
        return [&h, id, config] {
            rmm_protocol::BackupStartCommand c;
            c.job_id = id;
            c.config_json = config;
            return h.send(c);
        };
    };
    auto restore = [&](const std::string& target, const std::string& config,
                       const std::string& job = "") {
        return [&h, target, config, job] {
            rmm_protocol::BackupRestoreCommand c;
            c.restore_id = "r-1";
            c.source_job_id = job;
            c.target_path = target;
            c.config_json = config;
            return h.send(c);
        };
    };
    auto verify = [&](const std::string& config) {
        return [&h, config] {
            rmm_protocol::BackupVerifyCommand c;
            c.verify_id = "v-1";
            c.config_json = config;
            return h.send(c);
        };
    };
    auto list = [&](const std::string& creds, const std::string& job) {
        return [&h, creds, job] {
            rmm_protocol::BackupListFilesCommand c;
            c.correlation_id = "l-1";
            c.storage_credentials_json = creds;
            c.source_job_id = job;
            return h.send(c);
        };
    };
    const std::string creds = local_creds(repo_);
    const std::string good = R"({"storageCredentials":)" + creds + "}";
    const std::string target = (tmp_.path / "out").string();
    const std::vector<Case> cases{
        {start(kJob, R"({"jobType":"x"})"), kJob, 4, "BACKUP_CONFIG_INVALID",
         "JSON error: missing field `storageCredentials` at line 1 column 15"},
        {restore(target, "{"), "r-1", 4, "RESTORE_CONFIG_INVALID",
         "syntax error while parsing object key - unexpected end of input; expected string literal "
         "at line 1 column 1"},
        {restore(target, R"({"x":1})"), "r-1", 4, "RESTORE_CONFIG_INVALID",
         "storageCredentials: invalid type: null, expected struct StorageCredentials"},
        {restore(target, R"({"storage_credentials":{"provider":"local"}})"), "r-1", 4,
         "REPO_BUILD_FAILED", "policy invalid: localPath required"},
        {restore(target, good, "bad-id"), "r-1", 4, "RESTORE_JOB_ID_INVALID",
         "expected 36-char UUID, got 6 chars"},
        {restore(target, R"({"storageCredentials":)" + creds + R"(,"snapshotId":"--target=/"})"),
         "r-1", 4, "RESTORE_SNAPSHOT_INVALID",
         "snapshot reference must be a single non-flag token"},
        {restore(target, R"({"storageCredentials":)" + creds + R"(,"snapshot_id":"a b"})"), "r-1",
         4, "RESTORE_SNAPSHOT_INVALID", "snapshot reference must be a single non-flag token"},
        {restore(target, R"({"storageCredentials":)" + creds + R"(,"snapshot_id":""})"), "r-1", 4,
         "RESTORE_SNAPSHOT_INVALID", "snapshot reference must be a single non-flag token"},
        {restore("relative", good), "r-1", 4, "RESTORE_TARGET_INVALID",
         "restore target must be an absolute path without '..'"},
        {restore("/opt/veltrane/agent-server/bin", good), "r-1", 4, "RESTORE_TARGET_INVALID",
         "path /opt/veltrane/agent-server/bin is inside blocklisted prefix /opt/veltrane"},
        {restore("/var/opt/veltrane/agent-server", good), "r-1", 4, "RESTORE_TARGET_INVALID",
         "path /var/opt/veltrane/agent-server is inside blocklisted prefix /var/opt/veltrane"},
        {restore("/etc/opt/veltrane/agent-server", good), "r-1", 4, "RESTORE_TARGET_INVALID",
         "path /etc/opt/veltrane/agent-server is inside blocklisted prefix /etc/opt/veltrane"},
        {verify("[1"), "v-1", 4, "VERIFY_CONFIG_INVALID",
         "syntax error while parsing array - unexpected end of input; expected ']' at line 1 "
         "column 2"},
        {verify(R"({"storageCredentials":{}})"), "v-1", 4, "VERIFY_CONFIG_INVALID",
         "storageCredentials: missing field `provider`"},
        {verify(R"({"storageCredentials":{"provider":"s3"}})"), "v-1", 4, "REPO_BUILD_FAILED",
         "policy invalid: bucket required"},
        {list("{}", ""), "l-1", 4, "LIST_CONFIG_INVALID",
         "missing field `provider` at line 1 column 2"},
        {list(R"({"provider":"gcs"})", ""), "l-1", 4, "REPO_BUILD_FAILED",
         "policy invalid: bucket required"},
        {list(creds, "123"), "l-1", 4, "LIST_JOB_ID_INVALID", "expected 36-char UUID, got 3 chars"},
        {[&h] {
             rmm_protocol::BackupCancelCommand c;
             c.job_id = "nope";
             return h.send(c);
         },
         "nope", 5, "JOB_NOT_FOUND", "no active backup job with id nope"},
        {[&h] {
             rmm_protocol::BackupTestStorageCommand c;
             c.test_id = "t-1";
             c.config_json = "[";
             return h.send(c);
         },
         "t-1", 4, "TEST_CONFIG_INVALID",
         "syntax error while parsing value - unexpected end of input; expected '[', '{', or a "
         "literal at line 1 column 1"},
        {[&h] {
             rmm_protocol::BackupTestStorageCommand c;
             c.test_id = "t-1";
             c.config_json = R"({"storageCredentials":5})";
             return h.send(c);
         },
         "t-1", 4, "TEST_CONFIG_INVALID",
         "storageCredentials: invalid type: integer `5`, expected struct StorageCredentials"},
    };
    for (const auto& c : cases) {
        auto r = c.send();
        EXPECT_EQ(r.correlation_id, c.id) << c.message;
        EXPECT_EQ(r.status, c.status) << c.message;
        EXPECT_EQ(r.error_code, c.code) << c.message;
        EXPECT_EQ(r.error_message, c.message);
    }
    EXPECT_EQ(rmm_backup::handle_config_push({.config_json = "{}", .config_version = "v7"})
                  .correlation_id,
              "v7");
    EXPECT_EQ(rmm_backup::handle_restore_denied({.restore_id = "r9", .reason = "no"}).status, 3);
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(h.events().events().empty());
    EXPECT_FALSE(fs::exists(repo_));
    EXPECT_FALSE(fs::exists(tmp_.path / "out"));
    EXPECT_EQ(files_in(cfg_.paths.state_dir), 0u);
}

}  // namespace
}  // namespace backup_test
