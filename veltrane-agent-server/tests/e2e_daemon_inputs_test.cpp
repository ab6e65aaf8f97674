// The real daemon in a private mount namespace facing damaged or hostile start-up inputs:
// FIFOs and devices in place of its files, and a queue file that is not a database. Each
// must leave the daemon starting (READY) with the input's fallback.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <rmm_testing/mount_ns.hpp>
#include <rmm_testing/notify_socket.hpp>

#include "offline_daemon.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using rmm_testing::FakeNotifySocket;
using rmm_testing::MountNsOptions;
using rmm_testing::MountNsProcess;

constexpr const char* kEtc = "/etc/opt/veltrane/agent-server/";

// The "fields" of every JSON log record with this event.
std::vector<nlohmann::json> records_of(const std::string& out, const std::string& event) {
    std::vector<nlohmann::json> r;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        auto j = nlohmann::json::parse(line, nullptr, false);
        if (!j.is_object() || !j.contains("fields") || !j["fields"].is_object()) continue;
        if (j["fields"].value("event", "") == event) r.push_back(j["fields"]);
    }
    return r;
}

class DaemonInputs : public vas_tests::OfflineDaemonTest {
  protected:
    void stop(MountNsProcess& p) {
        ASSERT_TRUE(p.wait_for_signal_caught(SIGTERM, 30s));
        p.signal(SIGTERM);
        EXPECT_EQ(p.wait_for_exit(40s), 0) << p.stderr_text();
    }
};

TEST_F(DaemonInputs, FifosAndDevicesInPlaceOfItsFilesNeverHoldUpStartUp) {
    struct Case {
        const char* name;
        std::vector<std::string> setup;
        const char* config_error;  // in daemon.config_fallback_dev
    };
    std::vector<std::string> fifos;
    for (const char* f : {"config.yaml", "identity.json", "cred.key", "policy.yaml",
                          "nats-relay-url.txt", "command-signing-mode.txt"})
        fifos.push_back(std::string("mkfifo -m 600 ") + kEtc + f);
    const std::vector<Case> cases = {
        {"fifos", fifos, "not a regular file"},
        // Followed (an operator may link the file) but refused: it is no regular file.
        {"config links to /dev/zero",
         {std::string("ln -s /dev/zero ") + kEtc + "config.yaml",
          std::string("ln -s /dev/zero ") + kEtc + "identity.json"},
         "not a regular file"},
        // The YAML library would loop for ever on these, growing memory.
        {"a stray comma",
         {std::string("printf , > ") + kEtc + "config.yaml",
          std::string("printf , > ") + kEtc + "policy.yaml"},
         "YAML parse does not progress"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeNotifySocket sock;
        auto opts = daemon_options(sock);
        opts.setup = c.setup;
        MountNsProcess p(opts);
        // A sealed store, so that cred.key is read.
        p.stage_file(std::string(kEtc) + "credentials.enc", std::string("\x02{\"entries\":[]}"),
                     0600);
        ASSERT_TRUE(p.start());
        ASSERT_TRUE(sock.wait_for("READY=1", 60s)) << p.stdout_text() << p.stderr_text();
        const std::string out = p.stdout_text();
        const auto fallback = records_of(out, "daemon.config_fallback_dev");
        ASSERT_EQ(fallback.size(), 1u) << out;
        EXPECT_NE(fallback[0].value("error", "").find(c.config_error), std::string::npos)
            << fallback[0].dump();
        const auto skipped = records_of(out, "daemon.nats.skipped");
        ASSERT_EQ(skipped.size(), 1u) << out;
        EXPECT_EQ(skipped[0].value("reason", ""),
                  "identity.json missing or incomplete; run `enroll` first");
        stop(p);
    }
}

TEST_F(DaemonInputs, AQueueFileThatIsNotADatabaseIsSetAsideAndTheDaemonStarts) {
    // The development fallback keeps its queue in TMPDIR, outside the namespace's tmpfs.
    const fs::path db = tmp_ / "veltrane-agent-server-dev.db";
    std::ofstream(db) << std::string(4096, 'Z');
    std::ofstream(db.string() + "-wal") << "stale";
    FakeNotifySocket sock;
    MountNsProcess p(daemon_options(sock));
    ASSERT_TRUE(p.start());
    ASSERT_TRUE(sock.wait_for("READY=1", 60s)) << p.stdout_text() << p.stderr_text();
    const std::string out = p.stdout_text();
    const auto aside = records_of(out, "cache.open.set_aside");
    ASSERT_EQ(aside.size(), 1u) << out;
    const std::string moved = aside[0].value("moved_to", "");
    EXPECT_EQ(moved.rfind(db.string() + ".corrupt-", 0), 0u) << moved;
    std::ifstream kept(moved);
    std::string head(4, '\0');
    kept.read(head.data(), 4);
    EXPECT_EQ(head, "ZZZZ");
    EXPECT_TRUE(fs::exists(moved + "-wal"));
    EXPECT_EQ(records_of(out, "daemon.queue_open").size(), 1u) << out;
    stop(p);
    // The fresh queue is a database the daemon opens again without setting anything aside.
    FakeNotifySocket sock2;
    MountNsProcess again(daemon_options(sock2));
    ASSERT_TRUE(again.start());
    ASSERT_TRUE(sock2.wait_for("READY=1", 60s)) << again.stdout_text() << again.stderr_text();
    EXPECT_TRUE(records_of(again.stdout_text(), "cache.open.set_aside").empty());
    stop(again);
}

TEST_F(DaemonInputs, AStateDirectoryThatIsALinkToAnotherDiskHoldsTheQueue) {
    // The agent's state directory is a link to a directory on another file system; the
    // configuration keeps the queue at its default place under it.
    FakeNotifySocket sock;
    auto opts = daemon_options(sock);
    opts.setup = {"mkdir -p /var/opt/veltrane/disk2",
                  "mount -t tmpfs -o mode=0755 tmpfs /var/opt/veltrane/disk2",
                  "rm -rf /var/opt/veltrane/agent-server",
                  "ln -s /var/opt/veltrane/disk2 /var/opt/veltrane/agent-server"};
    MountNsProcess p(opts);
    p.stage_file(std::string(kEtc) + "config.yaml", "{}\n");
    ASSERT_TRUE(p.start());
    ASSERT_TRUE(sock.wait_for("READY=1", 60s)) << p.stdout_text() << p.stderr_text();
    const auto opened = records_of(p.stdout_text(), "daemon.queue_open");
    ASSERT_EQ(opened.size(), 1u) << p.stdout_text();
    EXPECT_EQ(opened[0].value("path", ""), "/var/opt/veltrane/agent-server/cache/telemetry.db");
    std::ifstream db(p.root_path("/var/opt/veltrane/disk2/cache/telemetry.db"), std::ios::binary);
    std::string head(15, '\0');
    db.read(head.data(), 15);
    EXPECT_EQ(head, "SQLite format 3");
    stop(p);
}

}  // namespace
