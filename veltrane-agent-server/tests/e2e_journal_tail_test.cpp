// Journal tails through the real binary: journald runs in the agent's mount namespace, entered
// with the agent's root (tmpfs over /run and /var/log, a volatile journald.conf drop-in),
// a signed start command begins a tail, a line written with systemd-cat reaches the harness
// peer as a journal-line event, and the stop commands end it.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <rmm_protocol/agent_event.hpp>
#include <rmm_protocol/codec.hpp>
#include <rmm_testing/agent_world.hpp>
#include <rmm_testing/command_table.hpp>
#include <rmm_testing/eventually.hpp>
#include <rmm_testing/mount_ns.hpp>
#include <rmm_testing/net_ns.hpp>

namespace {

namespace fs = std::filesystem;
namespace rp = rmm_protocol;
using namespace std::chrono_literals;
using rmm_testing::AgentWorld;

// journald in the mount namespace of `pid`, with its root, a child of this process that dies
// with it. Refused (the reason in `refused`) where that root is not this process's.
class NamespacedJournald {
  public:
    explicit NamespacedJournald(pid_t pid) {
        std::vector<std::string> args;
        try {
            args = rmm_testing::enter_mount_ns_argv(pid, {"/lib/systemd/systemd-journald"});
        } catch (const std::runtime_error& e) {
            refused = e.what();
            return;
        }
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
    }
    ~NamespacedJournald() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    NamespacedJournald(const NamespacedJournald&) = delete;
    NamespacedJournald& operator=(const NamespacedJournald&) = delete;

    std::string refused;

  private:
    pid_t pid_ = -1;
};

bool valid_machine_id(const std::string& text) {
    const auto end = text.find_first_not_of("0123456789abcdef");
    return end == 32 || (end == std::string::npos && text.size() == 32);
}

TEST(JournalTail, StartLineAndStopThroughTheRealBinary) {
    RMM_SKIP_WITHOUT_NAMESPACES();
    std::string machine_id;
    std::getline(std::ifstream("/etc/machine-id"), machine_id);
    if (!fs::exists("/etc/machine-id"))
        GTEST_SKIP() << "journald needs a machine id and /etc/machine-id is missing";
    if (auto why = rmm_testing::enter_private_netns()) GTEST_FAIL() << *why;
    rmm_testing::AgentWorldOptions options;
    options.program = VAS_BINARY;
    // A fresh /run whatever the host's holds; journald's drop-in sorts after the host's own.
    options.setup = {
        "mount -t tmpfs -o mode=0755 tmpfs /run",
        "mkdir -p /run/systemd/journald.conf.d /run/log",
        "printf '[Journal]\\nStorage=volatile\\nReadKMsg=no\\n' > "
        "/run/systemd/journald.conf.d/zzz-e2e.conf",
        "mount -t tmpfs tmpfs /var/log",
        "mkdir -p /var/log/journal",
        // journald exits where no cgroup file system is mounted (a chroot with a fresh /sys).
        "mountpoint -q /sys/fs/cgroup || mount -t cgroup2 cgroup2 /sys/fs/cgroup",
    };
    // An empty or uninitialised machine id (a fresh root file system) gets a made-up one.
    if (!valid_machine_id(machine_id)) {
        options.setup.push_back(
            "echo 0123456789abcdef0123456789abcdef > /run/machine-id && mount --bind "
            "/run/machine-id /etc/machine-id");
    }
    AgentWorld world(options);
    auto& peer = world.peer();
    const std::size_t lines = peer.subscribe(AgentWorld::subject("event.journal_line.e2e-tail"));
    const std::size_t file_lines =
        peer.subscribe(AgentWorld::subject("event.journal_line.e2e-file"));
    const std::size_t replies = peer.subscribe(AgentWorld::subject("reply.>"));
    ASSERT_TRUE(world.start());
    auto& agent = world.agent();
    auto logs = [&] {
        return "--- stdout\n" + agent.stdout_text() + "--- stderr\n" + agent.stderr_text();
    };
    ASSERT_TRUE(world.notify().wait_for("READY=1", 120s)) << logs();

    NamespacedJournald journald(agent.pid());
    ASSERT_EQ(journald.refused, "");
    ASSERT_TRUE(rmm_testing::eventually(
        [&] { return fs::exists(world.agent_path("/run/systemd/journal/socket")); }, 20s));

    rmm_testing::CommandTable table(peer, replies, world.signing_key());
    table.wait_answering();
    int n = 0;
    auto send = [&](rp::command_envelope::Command cmd) -> rp::CommandReply {
        const std::string cid = "jt-" + std::to_string(++n);
        const auto env = rmm_testing::command_envelope("id-" + cid, cid, std::move(cmd));
        peer.publish(rmm_testing::command_subject(),
                     table.signed_bytes(env, rmm_testing::Sign::Key));
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (std::chrono::steady_clock::now() < deadline) {
            auto m = peer.next(replies, 5s);
            if (!m) continue;
            auto reply = rmm_testing::decode_reply(m->data);
            if (reply.correlation_id == cid) return reply;
        }
        ADD_FAILURE() << "no reply for " << cid;
        return {};
    };

    rp::JournalTailStartCommand start;
    start.follow_id = " e2e-tail ";
    auto started = send(start);
    ASSERT_EQ(started.status, 3) << started.error_code << " " << started.error_message;
    EXPECT_EQ(started.result_json, "");

    auto written =
        world.run_in_agent("echo 'hello from the e2e tail' | systemd-cat -t e2etail -p warning");
    ASSERT_EQ(written.exit_code, 0) << written.output;

    std::optional<rp::JournalLineEvent> line;
    std::optional<rp::AgentEvent> envelope;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!line && std::chrono::steady_clock::now() < deadline) {
        auto m = peer.next(lines, 5s);
        if (!m) continue;
        auto ev = rp::codec::decode<rp::AgentEvent>(
            rp::ByteSpan(reinterpret_cast<const std::uint8_t*>(m->data.data()), m->data.size()));
        ASSERT_TRUE(ev && ev->event);
        const auto* jl = std::get_if<rp::JournalLineEvent>(&*ev->event);
        ASSERT_NE(jl, nullptr);
        if (jl->message == "hello from the e2e tail") {
            line = *jl;
            envelope = *ev;
        }
    }
    ASSERT_TRUE(line.has_value()) << logs();
    EXPECT_EQ(line->follow_id, "e2e-tail");
    EXPECT_EQ(line->unit, "e2etail");
    EXPECT_EQ(line->priority, "warning");
    ASSERT_TRUE(line->timestamp.has_value());
    EXPECT_GT(line->timestamp->seconds, 1'600'000'000);
    EXPECT_EQ(envelope->tenant_id, "t1");
    EXPECT_EQ(envelope->agent_id, "a1");
    EXPECT_EQ(envelope->schema_version, 1u);
    ASSERT_TRUE(envelope->timestamp.has_value());
    EXPECT_EQ(envelope->timestamp->nanos, 0);

    auto stopped = send(rp::JournalTailStopCommand{"e2e-tail"});
    EXPECT_EQ(stopped.status, 3) << stopped.error_code << " " << stopped.error_message;
    auto again = send(rp::JournalTailStopCommand{"e2e-tail"});
    EXPECT_EQ(again.status, 5);
    EXPECT_EQ(again.error_code, "NOT_FOUND");
    EXPECT_EQ(again.error_message, "no active tail with that follow_id");
    EXPECT_TRUE(agent.wait_for_stdout("nats.cmd.journal_tail.terminated", 30s)) << logs();
    EXPECT_NE(agent.stdout_text().find("journal_tail.cancelled"), std::string::npos);

    // An allow-listed file, followed under its label.
    auto staged = world.run_in_agent("echo 'from the staged syslog' > /var/log/syslog");
    ASSERT_EQ(staged.exit_code, 0) << staged.output;
    rp::JournalTailStartCommand file;
    file.follow_id = "e2e-file";
    file.source_kind = 2;
    file.source_ref = "syslog";
    auto file_started = send(file);
    ASSERT_EQ(file_started.status, 3)
        << file_started.error_code << " " << file_started.error_message;
    auto m = peer.next(file_lines, 30s);
    ASSERT_TRUE(m.has_value()) << logs();
    auto file_event = rp::codec::decode<rp::AgentEvent>(
        rp::ByteSpan(reinterpret_cast<const std::uint8_t*>(m->data.data()), m->data.size()));
    ASSERT_TRUE(file_event && file_event->event);
    const auto* file_line = std::get_if<rp::JournalLineEvent>(&*file_event->event);
    ASSERT_NE(file_line, nullptr);
    EXPECT_EQ(file_line->message, "from the staged syslog");
    EXPECT_EQ(file_line->unit, "System log");
    EXPECT_EQ(send(rp::JournalTailStopCommand{"e2e-file"}).status, 3);

    ASSERT_TRUE(agent.signal(SIGTERM));
    EXPECT_EQ(agent.wait_for_exit(60s), 0) << logs();
}

}  // namespace
