// Database backups against real MariaDB and PostgreSQL servers started on temporary data
// directories (stopped by pid), and stub dump tools for the failure paths.
#include "backup_fixture.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <optional>
#include <string>

#include "rmm_base/log.hpp"
#include "rmm_base/process.hpp"
#include "rmm_testing/processes.hpp"

namespace backup_test {
namespace {

namespace bp = rmm_base::process;

// Distinct per server: tests of other processes may show their own in command lines.
const std::string kMariaSecret = "Db-S3cret-maria-7f3a";
const std::string kPgSecret = "Db-S3cret-pg-41c0";

int free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << "no free port";
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

bool sh(const std::string& cmd, std::string* out = nullptr) {
    bp::Command c{.program = "/bin/sh", .args = {"-c", cmd}, .env = bp::current_env()};
    auto r = bp::run(c, {.deadline = std::chrono::seconds(120)});
    if (out && r) *out = r->stdout_bytes;
    if (!r || !r->status.success()) {
        ADD_FAILURE() << cmd << "\n" << (r ? r->stderr_bytes : r.error().to_string());
        return false;
    }
    return true;
}

// A server started as this test's child, in its own process group; stopped by pid.
class Server {
  public:
    Server(std::vector<std::string> argv, const fs::path& log) {
        pid_ = ::fork();
        if (pid_ == 0) {
            ::setpgid(0, 0);
            FILE* f = std::freopen(log.c_str(), "w", stdout);
            static_cast<void>(f);
            ::dup2(STDOUT_FILENO, STDERR_FILENO);
            std::vector<char*> args;
            for (auto& a : argv) args.push_back(a.data());
            args.push_back(nullptr);
            ::execv(args[0], args.data());
            ::_exit(127);
        }
    }
    ~Server() {
        if (pid_ <= 0) return;
        ::kill(-pid_, SIGTERM);
        for (int i = 0; i < 300; ++i) {
            if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
            std::this_thread::sleep_for(20ms);
        }
        ::kill(-pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }

  private:
    pid_t pid_ = -1;
};

bool wait_until(const std::string& probe) {
    for (int i = 0; i < 200; ++i) {
        bp::Command c{.program = "/bin/sh", .args = {"-c", probe}, .env = bp::current_env()};
        auto r = bp::run(c, {.deadline = std::chrono::seconds(10)});
        if (r && r->status.success()) return true;
        std::this_thread::sleep_for(100ms);
    }
    return false;
}

std::string job_config(const fs::path& repo, const std::string& database) {
    return R"({"backupType":"database","encryptionKey":"pw","storageCredentials":{"provider":"local","localPath":")" +
           repo.string() + R"("},"database":)" + database + "}";
}

struct JobResult {
    std::vector<int> statuses;
    std::vector<rmm_protocol::BackupJobFailedEvent> failed;
    std::vector<rmm_protocol::BackupCompleteEvent> complete;
};

JobResult run_job(Harness& h, const std::string& id, const std::string& config) {
    h.events().clear();
    rmm_protocol::BackupStartCommand start;
    start.job_id = id;
    start.config_json = config;
    EXPECT_EQ(h.send(start).status, 3);
    EXPECT_TRUE(h.events().wait_for(
        [](const auto& evs) {
            return !payloads<rmm_protocol::BackupCompleteEvent>(evs).empty() ||
                   !payloads<rmm_protocol::BackupJobFailedEvent>(evs).empty();
        },
        120s));
    JobResult r;
    const auto evs = h.events().events();
    for (const auto& s : payloads<rmm_protocol::BackupStatusEvent>(evs))
        r.statuses.push_back(s.status);
    r.failed = payloads<rmm_protocol::BackupJobFailedEvent>(evs);
    r.complete = payloads<rmm_protocol::BackupCompleteEvent>(evs);
    return r;
}

std::string restic_dump(const fs::path& repo, const std::string& file) {
    std::string out;
    sh("RESTIC_PASSWORD=pw RESTIC_CACHE_DIR=" + (repo.parent_path() / "cache").string() +
           " TMPDIR=" + repo.parent_path().string() + " restic -r " + repo.string() +
           " dump latest " + file,
       &out);
    return out;
}

class DatabaseJobs : public ::testing::Test {
  protected:
    void SetUp() override {
        fs::permissions(tmp_.path,
                        fs::perms::all & ~fs::perms::others_write & ~fs::perms::group_write);
        cfg_.paths.state_dir = tmp_.path / "state";
        cfg_.paths.cache_dir = tmp_.path / "cache";
        cfg_.restic_program = "restic";
        cfg_.stop_grace = 2s;
        // A home of the test's own: the database job's restic keeps its cache there, and the
        // host's home stays as it was whatever happens.
        if (const char* home = std::getenv("HOME")) saved_home_ = home;
        fs::create_directories(tmp_.path / "home");
        ::setenv("HOME", (tmp_.path / "home").c_str(), 1);
    }
    void TearDown() override {
        if (saved_home_)
            ::setenv("HOME", saved_home_->c_str(), 1);
        else
            ::unsetenv("HOME");
    }
    TempDir tmp_{"/tmp/backup-db-XXXXXX"};
    std::optional<std::string> saved_home_;
    rmm_backup::BackupConfig cfg_;
};

TEST_F(DatabaseJobs, MariaDbDumpWarnsAboutMyIsamAndKeepsThePasswordOffCommandLines) {
    const fs::path data = tmp_.path / "mysql";
    const fs::path run = tmp_.path / "mysql-run";
    const fs::path sock = run / "mysql.sock";
    fs::create_directories(data);
    fs::create_directories(run);
    ASSERT_TRUE(sh("chown mysql:mysql " + data.string() + " " + run.string() +
                   " && mariadb-install-db --no-defaults --user=mysql --datadir=" + data.string() +
                   " >/dev/null 2>&1"));
    const int port = free_port();
    Server server(
        {"/usr/sbin/mariadbd", "--no-defaults", "--user=mysql", "--datadir=" + data.string(),
         "--socket=" + sock.string(), "--bind-address=127.0.0.1", "--port=" + std::to_string(port),
         "--skip-log-error"},
        tmp_.path / "mariadb.log");
    ASSERT_TRUE(
        wait_until("mysql --socket=" + sock.string() + " -u root -e 'select 1' >/dev/null 2>&1"));
    ASSERT_TRUE(
        sh("mysql --socket=" + sock.string() +
           " -u root -e \"CREATE USER backup@localhost IDENTIFIED BY '" + kMariaSecret +
           "'; GRANT ALL ON *.* TO backup@localhost; CREATE USER backup@'%' IDENTIFIED BY '" +
           kMariaSecret +
           "'; GRANT ALL ON *.* TO backup@'%'; CREATE DATABASE shop; "
           "CREATE TABLE shop.orders (id INT PRIMARY KEY) ENGINE=InnoDB; INSERT INTO shop.orders "
           "VALUES (42); "
           "CREATE TABLE shop.legacy (id INT) ENGINE=MyISAM;\""));
    Harness h(cfg_);
    rmm_base::log::ScopedCapture logs;
    rmm_testing::CommandLineWatch watch(kMariaSecret);
    const fs::path repo = tmp_.path / "repo";
    auto r =
        run_job(h, "d1111111-2222-4333-8444-555555555555",
                job_config(repo, R"({"engine":"mariadb","host":"127.0.0.1","port":)" +
                                     std::to_string(port) + R"(,"username":"backup","password":")" +
                                     kMariaSecret + R"(","databases":["shop"]})"));
    EXPECT_FALSE(watch.stop());
    ASSERT_TRUE(r.failed.empty()) << r.failed[0].error_message;
    EXPECT_EQ(r.statuses, (std::vector<int>{2, 3, 4}));
    ASSERT_EQ(r.complete.size(), 1u);
    EXPECT_EQ(r.complete[0].files, 1u);
    // The dump's restic run is given no cache directory: restic keeps its own default.
    EXPECT_TRUE(fs::exists(tmp_.path / "home" / ".cache" / "restic"));
    bool warned = false;
    for (const auto& rec : logs.records())
        if (rec.message.find("1 non-InnoDB table(s) are in scope (shop.legacy (MyISAM))") !=
            std::string::npos)
            warned = true;
    EXPECT_TRUE(warned);
    EXPECT_NE(restic_dump(repo, "/mariadb-all.sql").find("INSERT INTO `orders` VALUES"),
              std::string::npos);
    EXPECT_EQ(files_in(cfg_.paths.state_dir), 0u);

    // Names that look like options, hold spaces, non-ASCII letters or SQL reach the server
    // as names: existing ones are dumped, a missing one is refused by it.
    write_file(tmp_.path / "names.sql",
               "CREATE DATABASE `-x`; CREATE DATABASE `a b`; CREATE DATABASE `\xc3\xbc`; "
               "CREATE DATABASE `x'; drop`; CREATE TABLE `x'; drop`.t (v TEXT) ENGINE=InnoDB; "
               "INSERT INTO `x'; drop`.t VALUES ('marker-in-odd-name');\n");
    ASSERT_TRUE(sh("mysql --default-character-set=utf8mb4 --socket=" + sock.string() +
                   " -u root < " + (tmp_.path / "names.sql").string()));
    const std::string creds = R"({"engine":"mariadb","host":"127.0.0.1","port":)" +
                              std::to_string(port) + R"(,"username":"backup","password":")" +
                              kMariaSecret + R"(","databases":)";
    auto odd = run_job(h, "d2111111-2222-4333-8444-555555555555",
                       job_config(repo, creds + R"(["-x","a b","\u00fc","x'; drop"]})"));
    ASSERT_TRUE(odd.failed.empty()) << odd.failed[0].error_message;
    const std::string dump = restic_dump(repo, "/mariadb-all.sql");
    for (const std::string name : {"`-x`", "`a b`", "`\xc3\xbc`", "`x'; drop`"})
        EXPECT_NE(dump.find("CREATE DATABASE /*!32312 IF NOT EXISTS*/ " + name), std::string::npos)
            << name;
    EXPECT_NE(dump.find("marker-in-odd-name"), std::string::npos);
    EXPECT_EQ(dump.find("`shop`"), std::string::npos);
    auto missing = run_job(h, "d3111111-2222-4333-8444-555555555555",
                           job_config(repo, creds + R"(["x'; DROP DATABASE shop; --"]})"));
    ASSERT_EQ(missing.failed.size(), 1u);
    EXPECT_EQ(missing.failed[0].error_message, "mysqldump exited with: exit status: 2");
    std::string still;
    ASSERT_TRUE(sh(
        "mysql --socket=" + sock.string() + " -u root -N -e 'SELECT id FROM shop.orders'", &still));
    EXPECT_EQ(still, "42\n");
}

TEST_F(DatabaseJobs, PostgresWithNoneOneAndTwoDatabases) {
    const fs::path data = tmp_.path / "pg";
    const fs::path pwfile = tmp_.path / "pgpw";
    write_file(pwfile, kPgSecret);
    fs::create_directories(data);
    ASSERT_TRUE(sh("chown postgres:postgres " + data.string() + " " + pwfile.string() + " " +
                   tmp_.path.string() +
                   " && setpriv --reuid=postgres --regid=postgres --init-groups "
                   "/usr/lib/postgresql/15/bin/initdb -D " +
                   data.string() + " -U postgres --auth=scram-sha-256 --pwfile=" + pwfile.string() +
                   " >/dev/null"));
    const int port = free_port();
    Server server(
        {"/usr/bin/setpriv", "--reuid=postgres", "--regid=postgres", "--init-groups",
         "/usr/lib/postgresql/15/bin/postgres", "-D", data.string(), "-k", tmp_.path.string(), "-p",
         std::to_string(port), "-c", "listen_addresses=127.0.0.1"},
        tmp_.path / "pg.log");
    const std::string env = "PGPASSWORD=" + kPgSecret + " ";
    const std::string psql =
        env + "psql -h 127.0.0.1 -p " + std::to_string(port) + " -U postgres -v ON_ERROR_STOP=1 ";
    ASSERT_TRUE(wait_until(psql + "-c 'select 1' >/dev/null 2>&1"));
    ASSERT_TRUE(sh(psql + "-c 'CREATE DATABASE alpha' -c 'CREATE DATABASE beta' >/dev/null"));
    ASSERT_TRUE(sh(psql + "-d alpha -c \"CREATE TABLE items (name text); INSERT INTO items VALUES "
                          "('widget')\" >/dev/null"));
    Harness h(cfg_);
    const fs::path repo = tmp_.path / "repo";
    const std::string creds = R"({"engine":"postgresql","host":"127.0.0.1","port":)" +
                              std::to_string(port) + R"(,"username":"postgres","password":")" +
                              kPgSecret + R"(")";
    rmm_testing::CommandLineWatch watch(kPgSecret);
    struct Case {
        std::string id;
        std::string databases;
        std::string expect_in_dump;
    };
    const std::vector<Case> cases{
        {"e1111111-2222-4333-8444-555555555555", "[]", "CREATE DATABASE beta"},
        {"e2111111-2222-4333-8444-555555555555", R"(["alpha"])", "widget"},
        {"e3111111-2222-4333-8444-555555555555", R"(["alpha","beta"])", "CREATE DATABASE beta"},
    };
    for (const auto& c : cases) {
        auto r = run_job(h, c.id, job_config(repo, creds + R"(,"databases":)" + c.databases + "}"));
        ASSERT_TRUE(r.failed.empty()) << c.databases << ": " << r.failed[0].error_message;
        EXPECT_EQ(r.statuses, (std::vector<int>{2, 3, 4})) << c.databases;
        const std::string dump = restic_dump(repo, "/postgresql-all.sql");
        EXPECT_NE(dump.find(c.expect_in_dump), std::string::npos) << c.databases;
        if (c.databases == R"(["alpha","beta"])") {
            EXPECT_NE(dump.find("CREATE DATABASE alpha"), std::string::npos);
        }
    }
    EXPECT_FALSE(watch.stop());

    // The job's port reaches pg_dump. Without it pg_dump dumps whichever server the agent's
    // environment or the default port names: here the server of PGPORT, not the job's.
    const int nothing_there = free_port();
    ::setenv("PGPORT", std::to_string(port).c_str(), 1);
    auto elsewhere =
        run_job(h, "e7111111-2222-4333-8444-555555555555",
                job_config(repo, R"({"engine":"postgresql","host":"127.0.0.1","port":)" +
                                     std::to_string(nothing_there) +
                                     R"(,"username":"postgres","password":")" + kPgSecret +
                                     R"(","databases":["alpha"]})"));
    ASSERT_EQ(elsewhere.failed.size(), 1u);
    EXPECT_EQ(elsewhere.failed[0].error_message, "pg_dump exited with: exit status: 1");
    std::string without_port;
    ASSERT_TRUE(sh(env + "pg_dump --host 127.0.0.1 --username postgres alpha", &without_port));
    EXPECT_NE(without_port.find("widget"), std::string::npos);
    ::unsetenv("PGPORT");

    // Names that look like options, hold spaces, non-ASCII letters, SQL or connection
    // settings reach the server as database names only.
    write_file(tmp_.path / "names.sql",
               "CREATE DATABASE \"-x\"; CREATE DATABASE \"a b\"; CREATE DATABASE \"\xc3\xbc\"; "
               "CREATE DATABASE \"x'; drop\";\n",
               fs::perms::all);
    ASSERT_TRUE(sh(psql + "-f " + (tmp_.path / "names.sql").string() + " >/dev/null"));
    auto odd =
        run_job(h, "e5111111-2222-4333-8444-555555555555",
                job_config(repo, creds + R"(,"databases":["-x","a b","\u00fc","x'; drop"]})"));
    ASSERT_TRUE(odd.failed.empty()) << odd.failed[0].error_message;
    const std::string dump = restic_dump(repo, "/postgresql-all.sql");
    for (const std::string name : {"\"-x\"", "\"a b\"", "\"\xc3\xbc\"", "\"x'; drop\""})
        EXPECT_NE(dump.find("CREATE DATABASE " + name), std::string::npos) << name;
    // A name holding connection settings is looked up as that name, not connected to alpha.
    for (const std::string name : {"dbname=alpha", "x'; DROP DATABASE alpha; --", "-dalpha"}) {
        auto refused = run_job(h, "e6111111-2222-4333-8444-555555555555",
                               job_config(repo, creds + R"(,"databases":[")" + name + R"("]})"));
        ASSERT_EQ(refused.failed.size(), 1u) << name;
        EXPECT_EQ(refused.failed[0].error_message, "pg_dump exited with: exit status: 1") << name;
    }
    ASSERT_TRUE(sh(psql + "-d alpha -c 'SELECT name FROM items' >/dev/null"));
    // A wrong password fails the dump step and leaves no files.
    auto bad = run_job(
        h, "e4111111-2222-4333-8444-555555555555",
        job_config(repo,
                   R"({"engine":"postgres","host":"127.0.0.1","port":)" + std::to_string(port) +
                       R"(,"username":"postgres","password":"wrong","databases":["alpha"]})"));
    ASSERT_EQ(bad.failed.size(), 1u);
    EXPECT_EQ(bad.failed[0].error_code, "BACKUP_FAILED");
    EXPECT_EQ(bad.failed[0].error_message, "pg_dump exited with: exit status: 1");
    EXPECT_EQ(files_in(cfg_.paths.state_dir), 0u);
}

TEST_F(DatabaseJobs, StubToolsCoverTheFailurePaths) {
    const fs::path bin = tmp_.path / "bin";
    const char* old_path = std::getenv("PATH");
    const std::string saved = old_path ? old_path : "";
    ::setenv("PATH", (bin.string() + ":" + saved).c_str(), 1);
    // restic as it is, noting the temporary directory each run is given.
    const fs::path tmpdirs = tmp_.path / "restic-tmpdirs.log";
    write_file(bin / "restic-noting",
               "#!/bin/sh\necho \"$TMPDIR\" >> " + tmpdirs.string() + "\nexec restic \"$@\"\n",
               fs::perms::owner_all);
    cfg_.restic_program = (bin / "restic-noting").string();
    Harness h(cfg_);
    const fs::path repo = tmp_.path / "repo";
    auto stub = [&](const std::string& body) {
        write_file(bin / "mysqldump", "#!/bin/sh\n" + body, fs::perms::owner_all);
        write_file(bin / "mysql", "#!/bin/sh\nexit 1\n", fs::perms::owner_all);
    };
    const std::string db =
        R"({"engine":"mysql","host":"127.0.0.1","password":"x","databases":["shop"]})";
    stub("exit 2\n");
    auto failed = run_job(h, "f1111111-2222-4333-8444-555555555555", job_config(repo, db));
    ASSERT_EQ(failed.failed.size(), 1u);
    EXPECT_EQ(failed.failed[0].error_message, "mysqldump exited with: exit status: 2");
    stub("exit 0\n");
    auto empty = run_job(h, "f2111111-2222-4333-8444-555555555555", job_config(repo, db));
    ASSERT_EQ(empty.failed.size(), 1u);
    EXPECT_EQ(
        empty.failed[0].error_message,
        "mysqldump exited 0 but produced an EMPTY (0-byte) dump — refusing to back up nothing");
    stub("[ \"$MYSQL_PWD\" = x ] || exit 9\necho 'CREATE TABLE t (id int);'\n");
    auto ok = run_job(h, "f3111111-2222-4333-8444-555555555555", job_config(repo, db));
    EXPECT_TRUE(ok.failed.empty()) << ok.failed[0].error_message;
    EXPECT_EQ(ok.complete.size(), 1u);
    // Every restic run, the dump's included, kept its temporary files in a directory of its
    // own in the state directory, gone after the run.
    {
        std::ifstream in(tmpdirs);
        std::size_t runs = 0;
        for (std::string line; std::getline(in, line); ++runs) {
            EXPECT_EQ(fs::path(line).parent_path(), cfg_.paths.state_dir) << line;
            EXPECT_FALSE(fs::exists(line)) << line;
        }
        EXPECT_GE(runs, 3u);  // probe, init, the dump into restic
    }
    // Every name follows "--"; an empty one is refused.
    stub(
        "[ \"$6\" = --databases ] && [ \"$7\" = -- ] && [ \"$8\" = '--all-databases' ] || "
        "exit 9\necho 'CREATE TABLE t (id int);'\n");
    auto dashes = run_job(
        h, "f4111111-2222-4333-8444-555555555555",
        job_config(repo, R"({"engine":"mysql","host":"h","databases":["--all-databases"]})"));
    EXPECT_TRUE(dashes.failed.empty()) << dashes.failed[0].error_message;
    auto empty_name = run_job(h, "f6111111-2222-4333-8444-555555555555",
                              job_config(repo, R"({"engine":"mysql","databases":[""]})"));
    ASSERT_EQ(empty_name.failed.size(), 1u);
    EXPECT_EQ(empty_name.failed[0].error_message, "policy invalid: empty database name");

    // Cancel mid-dump: the tool is stopped and no file is left.
    stub("echo partial\nsleep 30\n");
    h.events().clear();
    rmm_protocol::BackupStartCommand start;
    start.job_id = "f5111111-2222-4333-8444-555555555555";
    start.config_json = job_config(repo, db);
    h.send(start);
    ASSERT_TRUE(h.events().wait_for([](const auto& evs) { return evs.size() >= 2; }));
    // The dump file while the tool runs.
    for (const auto until = std::chrono::steady_clock::now() + 30s;
         files_in(cfg_.paths.state_dir) == 0 && std::chrono::steady_clock::now() < until;)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(files_in(cfg_.paths.state_dir), 1u);
    rmm_protocol::BackupCancelCommand cancel;
    cancel.job_id = start.job_id;
    EXPECT_EQ(h.send(cancel).status, 3);
    ASSERT_TRUE(h.events().wait_for([](const auto& evs) { return evs.size() >= 3; }, 10s));
    std::vector<int> st;
    for (const auto& s : payloads<rmm_protocol::BackupStatusEvent>(h.events().events()))
        st.push_back(s.status);
    EXPECT_EQ(st, (std::vector<int>{2, 3, 7}));
    EXPECT_EQ(files_in(cfg_.paths.state_dir), 0u);
    ::setenv("PATH", saved.c_str(), 1);
}

// The table-engine check is bounded: a server that takes the connection and never answers
// the query holds the dump for a minute at most, then the dump goes ahead.
TEST_F(DatabaseJobs, AHungTableCheckDoesNotHoldTheDump) {
    const fs::path bin = tmp_.path / "bin";
    const char* old_path = std::getenv("PATH");
    const std::string saved = old_path ? old_path : "";
    ::setenv("PATH", (bin.string() + ":" + saved).c_str(), 1);
    write_file(bin / "mysql", "#!/bin/sh\nexec sleep 600\n", fs::perms::owner_all);
    write_file(bin / "mysqldump", "#!/bin/sh\necho 'CREATE TABLE t (id int);'\n",
               fs::perms::owner_all);
    Harness h(cfg_);
    const auto started = std::chrono::steady_clock::now();
    auto r = run_job(h, "hung check",
                     job_config(tmp_.path / "repo", R"({"engine":"mysql","host":"127.0.0.1"})"));
    EXPECT_TRUE(r.failed.empty()) << r.failed[0].error_message;
    EXPECT_EQ(r.complete.size(), 1u);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 120s);
    ::setenv("PATH", saved.c_str(), 1);
}

}  // namespace
}  // namespace backup_test
