// Backups end to end: the real binary in its own namespaces answers signed backup commands
// through nats-server, runs restic on a local repository and reports through events.
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <rmm_protocol/agent_event.hpp>
#include <rmm_testing/agent_world.hpp>
#include <rmm_testing/command_table.hpp>
#include <rmm_testing/net_ns.hpp>

namespace {

using namespace std::chrono_literals;
using rmm_testing::AgentWorld;
namespace rp = rmm_protocol;

const std::string kJob = "0b0e2e00-0000-4000-8000-000000000001";
const std::string kCancelJob = "0b0e2e00-0000-4000-8000-000000000002";
const std::string kDbJob = "0b0e2e00-0000-4000-8000-000000000003";
const std::string kOwnJob = "0b0e2e00-0000-4000-8000-000000000004";
const std::string kCreds = R"({"provider":"local","localPath":"/srv/repo"})";

std::string config(const std::string& extra = "") {
    return R"({"storageCredentials":)" + kCreds + R"(,"encryptionKey":"pw")" + extra + "}";
}

class Client {
  public:
    Client(AgentWorld& world)
        : world_(world),
          replies_(world.peer().subscribe(AgentWorld::subject("reply.>"))),
          events_(world.peer().subscribe(AgentWorld::subject("event.>"))),
          table_(world.peer(), replies_, world.signing_key()) {}

    void wait_answering() { table_.wait_answering(); }

    rp::CommandReply send(rp::command_envelope::Command cmd) {
        const std::string id = "e2e-backup-" + std::to_string(++n_);
        world_.peer().publish(
            rmm_testing::command_subject(),
            table_.signed_bytes(rmm_testing::command_envelope(id, "env-" + id, std::move(cmd)),
                                rmm_testing::Sign::Key));
        auto m = world_.peer().next(replies_, 180s);
        if (!m) return {};
        return rmm_testing::decode_reply(m->data);
    }

    // Events (kind, payload) until `done` holds for the last one, or `limit`.
    std::vector<std::pair<std::string, rp::AgentEvent>> events_until(
        const std::function<bool(const std::string&, const rp::AgentEvent&)>& done,
        std::chrono::milliseconds limit = 120s) {
        std::vector<std::pair<std::string, rp::AgentEvent>> out;
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            auto m = world_.peer().next(events_, 1s);
            if (!m) continue;
            const std::string kind = m->subject.substr(m->subject.rfind('.') + 1);
            if (kind.rfind("heartbeat", 0) == 0 || kind == "light" || kind == "full" ||
                kind == "extended" || kind == "inventory" || kind == "telemetry")
                continue;
            auto ev = rp::codec::decode<rp::AgentEvent>(rp::ByteSpan(
                reinterpret_cast<const std::uint8_t*>(m->data.data()), m->data.size()));
            if (!ev) continue;
            out.emplace_back(kind, *ev);
            if (done(kind, *ev)) break;
        }
        return out;
    }

  private:
    AgentWorld& world_;
    std::size_t replies_;
    std::size_t events_;
    rmm_testing::CommandTable table_;
    int n_ = 0;
};

template <class T>
const T* as(const rp::AgentEvent& e) {
    return e.event ? std::get_if<T>(&*e.event) : nullptr;
}

std::vector<int> statuses_of(const std::vector<std::pair<std::string, rp::AgentEvent>>& evs,
                             const std::string& id) {
    std::vector<int> out;
    for (const auto& [k, e] : evs)
        if (auto* s = as<rp::BackupStatusEvent>(e); s && s->job_id == id) out.push_back(s->status);
    return out;
}

TEST(BackupEndToEnd, StorageBackupListVerifyRestoreCancelAndBadInput) {
    RMM_SKIP_WITHOUT_NAMESPACES();
    if (auto why = rmm_testing::enter_private_netns()) GTEST_FAIL() << *why;
    rmm_testing::AgentWorldOptions options;
    options.program = VAS_BINARY;
    options.log_filter = "info";
    // /var/opt of its own: the agent's state directory inside it, and one file beside it.
    options.setup = {
        "mount -t tmpfs tmpfs /srv",
        "mkdir -p /srv/.hold/veltrane && mount --move /var/opt/veltrane /srv/.hold/veltrane",
        "mount -t tmpfs -o mode=0755 tmpfs /var/opt",
        "mkdir -p /var/opt/veltrane /var/opt/app && mount --move /srv/.hold/veltrane "
        "/var/opt/veltrane && rmdir /srv/.hold/veltrane /srv/.hold",
        "echo keep > /var/opt/app/keep.txt"};
    options.overlays = {"/usr/bin"};
    AgentWorld world(options);
    world.stage_file("/srv/data/docs/a.txt", "alpha");
    world.stage_file("/srv/data/docs/b.txt", "beta beta");
    world.stage_file(
        "/usr/bin/mysqldump",
        "#!/bin/sh\n[ \"$MYSQL_PWD\" = dbpw ] || exit 9\necho 'CREATE TABLE t (id int);'\n", 0755);
    world.stage_file("/usr/bin/mysql", "#!/bin/sh\nexit 1\n", 0755);
    Client client(world);
    ASSERT_TRUE(world.start());
    auto& agent = world.agent();
    auto logs = [&] {
        return "--- stdout\n" + agent.stdout_text() + "--- stderr\n" + agent.stderr_text();
    };
    ASSERT_TRUE(world.notify().wait_for("READY=1", 120s)) << logs();
    client.wait_answering();

    // Storage test before the repository exists, then a backup with retention.
    auto test = client.send(rp::BackupTestStorageCommand{
        .test_id = "test-1", .storage_provider = "local", .config_json = config()});
    EXPECT_EQ(test.correlation_id, "test-1");
    EXPECT_EQ(test.status, 3);
    EXPECT_EQ(test.result_json.rfind(R"({"error":")", 0), 0u) << test.result_json;

    auto start = client.send(rp::BackupStartCommand{
        .job_id = kJob,
        .plan_id = "p",
        .trigger = "manual",
        .config_json = config(R"(,"sourcePaths":["/srv/data"],"retentionPolicy":{"daily":7})")});
    EXPECT_EQ(start.correlation_id, kJob);
    EXPECT_EQ(start.status, 3) << start.error_message;
    auto evs = client.events_until([](const std::string& k, const rp::AgentEvent&) {
        return k == "backup_complete" || k == "backup_job_failed";
    });
    EXPECT_EQ(statuses_of(evs, kJob), (std::vector<int>{2, 3, 4})) << logs();
    ASSERT_FALSE(evs.empty());
    auto* done = as<rp::BackupCompleteEvent>(evs.back().second);
    ASSERT_TRUE(done) << logs();
    EXPECT_EQ(done->files, 2u);
    EXPECT_EQ(evs.back().second.tenant_id, "t1");
    test = client.send(rp::BackupTestStorageCommand{
        .test_id = "test-2", .storage_provider = "local", .config_json = config()});
    EXPECT_EQ(test.result_json, R"({"ok":true})");

    // Listing, verify and restore.
    auto list = client.send(rp::BackupListFilesCommand{.correlation_id = "list-1",
                                                       .source_job_id = kJob,
                                                       .storage_credentials_json = kCreds,
                                                       .encryption_key_b64 = "pw"});
    EXPECT_EQ(list.correlation_id, "list-1");
    evs = client.events_until(
        [](const std::string& k, const rp::AgentEvent&) { return k == "backup_file_list_result"; });
    ASSERT_FALSE(evs.empty());
    auto* listed = as<rp::BackupFileListResultEvent>(evs.back().second);
    ASSERT_TRUE(listed);
    EXPECT_TRUE(listed->success) << listed->error_message;
    ASSERT_FALSE(listed->entries.empty());
    EXPECT_EQ(listed->entries.back().path, "/srv/data/docs/b.txt");

    client.send(
        rp::BackupVerifyCommand{.verify_id = "verify-1", .job_id = kJob, .config_json = config()});
    evs = client.events_until(
        [](const std::string& k, const rp::AgentEvent&) { return k == "backup_verify_result"; });
    ASSERT_FALSE(evs.empty());
    auto* verified = as<rp::BackupVerifyResultEvent>(evs.back().second);
    ASSERT_TRUE(verified);
    EXPECT_TRUE(verified->success) << verified->error_message;
    EXPECT_EQ(verified->result, "passed");

    client.send(rp::BackupRestoreCommand{.restore_id = "restore-1",
                                         .source_job_id = kJob,
                                         .target_path = "/srv/out",
                                         .config_json = config()});
    evs = client.events_until([](const std::string& k, const rp::AgentEvent&) {
        return k == "backup_complete" || k == "backup_job_failed";
    });
    ASSERT_FALSE(evs.empty());
    auto* restored = as<rp::BackupCompleteEvent>(evs.back().second);
    ASSERT_TRUE(restored) << logs();
    EXPECT_EQ(restored->job_id, "restore-1");
    EXPECT_EQ(world.run_in_agent("cat /srv/out/srv/data/docs/b.txt").output, "beta beta");

    client.send(
        rp::BackupRestoreCommand{.restore_id = "restore-2",
                                 .source_job_id = "",
                                 .target_path = "/srv/out2",
                                 .config_json = config(R"(,"includePaths":["/nothing/here"])")});
    evs = client.events_until([](const std::string& k, const rp::AgentEvent&) {
        return k == "backup_complete" || k == "backup_job_failed";
    });
    ASSERT_FALSE(evs.empty());
    // restic's own counts: one that prints restore records reports the empty restore, one
    // that prints none gives a completion with no files.
    if (auto* empty = as<rp::BackupJobFailedEvent>(evs.back().second)) {
        EXPECT_EQ(empty->job_id, "restore-2");
        EXPECT_EQ(empty->error_code, "RESTORE_EMPTY");
    } else {
        auto* none = as<rp::BackupCompleteEvent>(evs.back().second);
        ASSERT_TRUE(none);
        EXPECT_EQ(none->job_id, "restore-2");
        EXPECT_EQ(none->files, 0u);
    }

    // A restore to "/" puts the job's directory back where it was.
    world.run_in_agent("echo changed > /srv/data/docs/a.txt && rm /srv/data/docs/b.txt");
    client.send(rp::BackupRestoreCommand{.restore_id = "restore-root",
                                         .source_job_id = kJob,
                                         .target_path = "/",
                                         .config_json = config()});
    evs = client.events_until([](const std::string& k, const rp::AgentEvent&) {
        return k == "backup_complete" || k == "backup_job_failed";
    });
    ASSERT_FALSE(evs.empty());
    auto* in_place = as<rp::BackupCompleteEvent>(evs.back().second);
    ASSERT_TRUE(in_place) << logs();
    EXPECT_EQ(in_place->job_id, "restore-root");
    EXPECT_EQ(world.run_in_agent("cat /srv/data/docs/a.txt /srv/data/docs/b.txt").output,
              "alphabeta beta");

    // A backup of the directory above the agent's state leaves out its NATS credentials and
    // the restic password file of the run itself.
    ASSERT_EQ(world.run_in_agent("test -s /var/opt/veltrane/agent-server/nats.creds").exit_code, 0);
    client.send(rp::BackupStartCommand{.job_id = kOwnJob,
                                       .config_json = config(R"(,"sourcePaths":["/var/opt"])")});
    evs = client.events_until([](const std::string& k, const rp::AgentEvent&) {
        return k == "backup_complete" || k == "backup_job_failed";
    });
    ASSERT_FALSE(evs.empty());
    if (auto* f = as<rp::BackupJobFailedEvent>(evs.back().second))
        FAIL() << f->error_code << ": " << f->error_message;
    ASSERT_TRUE(as<rp::BackupCompleteEvent>(evs.back().second)) << logs();
    client.send(rp::BackupListFilesCommand{.correlation_id = "list-own",
                                           .source_job_id = kOwnJob,
                                           .storage_credentials_json = kCreds,
                                           .encryption_key_b64 = "pw"});
    evs = client.events_until(
        [](const std::string& k, const rp::AgentEvent&) { return k == "backup_file_list_result"; });
    ASSERT_FALSE(evs.empty());
    auto* own = as<rp::BackupFileListResultEvent>(evs.back().second);
    ASSERT_TRUE(own);
    EXPECT_TRUE(own->success) << own->error_message;
    bool kept = false;
    for (const auto& e : own->entries) {
        if (e.path == "/var/opt/app/keep.txt") kept = true;
        EXPECT_EQ(e.path.find("veltrane"), std::string::npos) << e.path;
    }
    EXPECT_TRUE(kept);

    // One database job (a stub dump tool in the agent's PATH).
    client.send(rp::BackupStartCommand{
        .job_id = kDbJob,
        .config_json = config(
            R"(,"backupType":"database","database":{"engine":"mysql","password":"dbpw","databases":["shop"]})")});
    evs = client.events_until([](const std::string& k, const rp::AgentEvent&) {
        return k == "backup_complete" || k == "backup_job_failed";
    });
    EXPECT_EQ(statuses_of(evs, kDbJob), (std::vector<int>{2, 3, 4})) << logs();
    ASSERT_FALSE(evs.empty());
    if (auto* f = as<rp::BackupJobFailedEvent>(evs.back().second))
        ADD_FAILURE() << f->error_message;
    EXPECT_TRUE(as<rp::BackupCompleteEvent>(evs.back().second));

    // Cancel mid-run: status 7, then nothing; no lock, an empty state directory.
    client.send(rp::BackupStartCommand{.job_id = kCancelJob,
                                       .config_json = config(R"(,"sourcePaths":["/usr"])")});
    evs = client.events_until([](const std::string&, const rp::AgentEvent& e) {
        auto* s = as<rp::BackupStatusEvent>(e);
        return s && s->status == 3;
    });
    std::this_thread::sleep_for(1500ms);
    auto cancel = client.send(rp::BackupCancelCommand{.job_id = kCancelJob, .reason = "operator"});
    EXPECT_EQ(cancel.status, 3);
    evs = client.events_until(
        [](const std::string&, const rp::AgentEvent& e) {
            auto* s = as<rp::BackupStatusEvent>(e);
            return s && s->status == 7;
        },
        30s);
    EXPECT_EQ(statuses_of(evs, kCancelJob), (std::vector<int>{7})) << logs();
    auto after =
        client.events_until([](const std::string&, const rp::AgentEvent&) { return false; }, 2s);
    EXPECT_TRUE(after.empty());
    auto locks = world.run_in_agent(
        "RESTIC_PASSWORD=pw restic --no-cache -r /srv/repo list locks --no-lock "
        "2>/dev/null | wc -l");
    EXPECT_EQ(locks.output, "0\n");
    EXPECT_EQ(world.run_in_agent("ls -A /var/opt/veltrane/agent-server/state | wc -l").output,
              "0\n");
    EXPECT_EQ(world.run_in_agent("stat -c %a /var/opt/veltrane/agent-server/state").output,
              "700\n");

    // A corrupted pack fails the check.
    world.run_in_agent(
        "for f in $(find /srv/repo/data -type f); do printf CORRUPTCORRUPT | dd of=$f bs=1 seek=20 "
        "conv=notrunc 2>/dev/null; done");
    client.send(rp::BackupVerifyCommand{.verify_id = "verify-2",
                                        .job_id = kJob,
                                        .config_json = config(R"(,"readDataSubset":"100%")")});
    evs = client.events_until(
        [](const std::string& k, const rp::AgentEvent&) { return k == "backup_verify_result"; });
    ASSERT_FALSE(evs.empty());
    auto* broken = as<rp::BackupVerifyResultEvent>(evs.back().second);
    ASSERT_TRUE(broken);
    EXPECT_FALSE(broken->success);
    EXPECT_GE(broken->error_count, 1u);

    // Bad input: exact codes and texts, the command's own id, nothing sent.
    struct Row {
        rp::command_envelope::Command cmd;
        std::string id;
        int status;
        std::string code;
        std::string message;
    };
    const std::vector<Row> rows{
        {rp::BackupStartCommand{.job_id = "j-1", .config_json = "{}"}, "j-1", 4,
         "BACKUP_CONFIG_INVALID",
         "JSON error: missing field `storageCredentials` at line 1 column 2"},
        {rp::BackupStartCommand{.job_id = "j/2",
                                .config_json = config(R"(,"backupType":"database")")},
         "j/2", 4, "BACKUP_CONFIG_INVALID",
         "job id cannot name a file: it must not be empty, \".\" or \"..\", hold \"/\" or NUL, "
         "or exceed 200 bytes"},
        {rp::BackupCancelCommand{.job_id = "j-3"}, "j-3", 5, "JOB_NOT_FOUND",
         "no active backup job with id j-3"},
        {rp::BackupRestoreCommand{.restore_id = "r-1",
                                  .target_path = "/opt/veltrane/agent-server/bin",
                                  .config_json = config()},
         "r-1", 4, "RESTORE_TARGET_INVALID",
         "path /opt/veltrane/agent-server/bin is inside blocklisted prefix /opt/veltrane"},
        {rp::BackupRestoreCommand{.restore_id = "r-2",
                                  .target_path = "/x",
                                  .config_json = config(R"(,"snapshotId":"-x")")},
         "r-2", 4, "RESTORE_SNAPSHOT_INVALID",
         "snapshot reference must be a single non-flag token"},
        {rp::BackupVerifyCommand{.verify_id = "v-1",
                                 .config_json = R"({"storageCredentials":{"provider":"s3"}})"},
         "v-1", 4, "REPO_BUILD_FAILED", "policy invalid: bucket required"},
        {rp::BackupListFilesCommand{
             .correlation_id = "l-1", .source_job_id = "zz", .storage_credentials_json = kCreds},
         "l-1", 4, "LIST_JOB_ID_INVALID", "expected 36-char UUID, got 2 chars"},
        {rp::BackupConfigPushCommand{.config_json = "{}", .config_version = "v3"}, "v3", 3, "", ""},
        {rp::BackupRestoreDeniedCommand{.restore_id = "r-3", .reason = "denied"}, "r-3", 3, "", ""},
    };
    for (const auto& row : rows) {
        auto r = client.send(row.cmd);
        EXPECT_EQ(r.correlation_id, row.id);
        EXPECT_EQ(r.status, row.status) << row.id;
        EXPECT_EQ(r.error_code, row.code) << row.id;
        EXPECT_EQ(r.error_message, row.message) << row.id;
    }
    after =
        client.events_until([](const std::string&, const rp::AgentEvent&) { return false; }, 1s);
    EXPECT_TRUE(after.empty());
}

}  // namespace
