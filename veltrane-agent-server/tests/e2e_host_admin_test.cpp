// Host administration end to end: the real binary, enrolled and running in its own mount and
// network namespace, with the fake service manager on a private system bus and an overlay
// over /etc. Signed commands go through nats-server: service actions over D-Bus, service,
// file, process and local-user operations, the uninstall; the extended heartbeat lists the
// fake manager's units.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <rmm_protocol/agent_event.hpp>
#include <rmm_testing/agent_world.hpp>
#include <rmm_testing/command_table.hpp>
#include <rmm_testing/fake_systemd.hpp>
#include <rmm_testing/net_ns.hpp>

namespace {

namespace rp = rmm_protocol;
using namespace std::chrono_literals;
using nlohmann::json;
using rmm_testing::AgentWorld;

class Commander {
  public:
    Commander(AgentWorld& world, std::size_t replies)
        : world_(world), replies_(replies), table_(world.peer(), replies, world.signing_key()) {}

    void wait_answering() { table_.wait_answering(); }

    rp::CommandReply send(rp::command_envelope::Command cmd) {
        const std::string cid = "ha-" + std::to_string(++n_);
        const auto env = rmm_testing::command_envelope("id-" + cid, cid, std::move(cmd));
        world_.peer().publish(rmm_testing::command_subject(),
                              table_.signed_bytes(env, rmm_testing::Sign::Key));
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (std::chrono::steady_clock::now() < deadline) {
            auto m = world_.peer().next(replies_, 5s);
            if (!m) continue;
            auto reply = rmm_testing::decode_reply(m->data);
            if (reply.correlation_id == cid) return reply;
        }
        ADD_FAILURE() << "no reply for " << cid;
        return {};
    }

  private:
    AgentWorld& world_;
    std::size_t replies_;
    rmm_testing::CommandTable table_;
    int n_ = 0;
};

TEST(HostAdmin, CommandsThroughTheRealBinary) {
    RMM_SKIP_WITHOUT_NAMESPACES();
    if (auto why = rmm_testing::PrivateSystemBus::unavailable()) GTEST_SKIP() << *why;
    if (auto why = rmm_testing::enter_private_netns()) GTEST_FAIL() << *why;
    // The bus lives in this process's private mount namespace; the agent's namespace is made
    // from it and reaches the same socket.
    auto bus = rmm_testing::PrivateSystemBus::enter();
    rmm_testing::FakeSystemd manager;
    manager.add_unit({.name = "nginx.service", .description = "web server", .main_pid = 4242});
    manager.add_unit({.name = "cron.service",
                      .description = "cron",
                      .active_state = "inactive",
                      .sub_state = "dead"});
    manager.add_unit({.name = "tmp.mount", .description = "Temporary Directory"});

    rmm_testing::AgentWorldOptions options;
    options.program = VAS_BINARY;
    options.overlays = {"/etc"};
    options.setup = {"mount -t tmpfs tmpfs /home", "mount -t tmpfs tmpfs /var/mail",
                     "mount -t tmpfs tmpfs /media"};
    AgentWorld world(options);
    auto& peer = world.peer();
    const std::size_t extended = peer.subscribe(AgentWorld::subject("event.heartbeat.extended"));
    const std::size_t replies = peer.subscribe(AgentWorld::subject("reply.>"));
    ASSERT_TRUE(world.start());
    auto logs = [&] {
        return "--- stdout\n" + world.agent().stdout_text() + "--- stderr\n" +
               world.agent().stderr_text();
    };
    ASSERT_TRUE(world.notify().wait_for("READY=1", 120s)) << logs();

    // The extended heartbeat lists the manager's active, loaded services. It comes at start and
    // then every 30 minutes; on a machine so busy that its first gathering outlasts the emit's
    // time limit (the daemon says so and goes on), a restart brings the next one.
    auto hb = peer.next(extended, 90s);
    for (int restarts = 0; !hb && restarts < 2; ++restarts) {
        const std::string text = world.agent().stderr_text() + world.agent().stdout_text();
        ASSERT_NE(text.find("\"heartbeat.emit.timeout\",\"tier\":\"heartbeat_extended\""),
                  std::string::npos)
            << logs();
        ASSERT_TRUE(world.restart_daemon(SIGTERM, 60s).has_value()) << logs();
        hb = peer.next(extended, 90s);
    }
    ASSERT_TRUE(hb.has_value()) << logs();
    auto event = rp::codec::decode<rp::AgentEvent>(
        rp::ByteSpan(reinterpret_cast<const std::uint8_t*>(hb->data.data()), hb->data.size()));
    ASSERT_TRUE(event && event->event);
    const auto* ext = std::get_if<rp::HeartbeatExtendedEvent>(&*event->event);
    ASSERT_NE(ext, nullptr);
    ASSERT_EQ(ext->services.size(), 1u) << logs();
    EXPECT_EQ(ext->services[0].name, "nginx.service");
    EXPECT_EQ(ext->services[0].active_state, "active");
    EXPECT_NE(world.agent().stdout_text().find("daemon.systemd_dbus_ready"), std::string::npos);

    Commander cmd(world, replies);
    cmd.wait_answering();

    // Service restart over D-Bus; the service operations through the real systemctl.
    auto restart = cmd.send(rp::ServiceRestartCommand{"nginx.service"});
    EXPECT_EQ(restart.status, 3) << restart.error_code << " " << restart.error_message;
    auto calls = manager.calls();
    EXPECT_NE(std::find(calls.begin(), calls.end(), "RestartUnit nginx.service"), calls.end());
    auto listed = cmd.send(rp::CmdServiceOp{"list", "{}"});
    ASSERT_EQ(listed.status, 3) << listed.error_message;
    EXPECT_EQ(json::parse(listed.result_json)["services"].size(), 2u);
    auto started = cmd.send(rp::CmdServiceOp{"start", R"({"name":"cron"})"});
    EXPECT_EQ(started.status, 3) << started.error_message;
    EXPECT_EQ(started.result_json, R"({"ok":true})");
    EXPECT_EQ(manager.unit("cron.service")->active_state, "active");

    // Files: an upload, its download, a refused secret.
    auto up = cmd.send(rp::CmdFileOp{
        "upload", R"({"path":"/media","fileName":"hello.txt","contentBase64":"aGVsbG8="})"});
    EXPECT_EQ(up.status, 3) << up.error_message;
    auto down = cmd.send(rp::CmdFileOp{"download", R"({"path":"/media/hello.txt"})"});
    EXPECT_EQ(down.result_json, R"({"inline":"aGVsbG8=","sizeBytes":5,"tooLarge":false})");
    auto secret = cmd.send(rp::CmdFileOp{"download", R"({"path":"/etc/shadow"})"});
    EXPECT_EQ(secret.status, 4);
    EXPECT_EQ(secret.error_code, "ACCESS_DENIED");
    // The drive listing comes from the disk collector: where the agent sees a block device
    // mounted, some drive has a size.
    auto drives = cmd.send(rp::CmdFileOp{"list", "{}"});
    ASSERT_EQ(drives.status, 3) << drives.error_message;
    auto devices = world.run_in_agent("grep -c '^/dev/' /proc/self/mounts");
    if (devices.exit_code == 0) {  // grep -c: 0 when it counted a line
        bool sized = false;
        const auto listing = json::parse(drives.result_json);
        for (const auto& d : listing["drives"])
            sized = sized || d["totalBytes"].get<std::uint64_t>() > 0;
        EXPECT_TRUE(sized) << drives.result_json;
    }

    // Processes: the list, and a kill of one of ours.
    auto procs = cmd.send(rp::CmdProcessOp{"list", "{}"});
    ASSERT_EQ(procs.status, 3) << procs.error_message;
    EXPECT_GT(json::parse(procs.result_json)["processes"].size(), 2u);
    const pid_t sleeper = ::fork();
    if (sleeper == 0) {
        ::execlp("sleep", "sleep", "1000", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    auto killed = cmd.send(rp::CmdProcessOp{"kill", json{{"pid", sleeper}}.dump()});
    const std::string want_killed = R"({"killed":[)" + std::to_string(sleeper) + "]}";
    EXPECT_EQ(killed.result_json, want_killed) << killed.error_message;
    int st = 0;
    ::waitpid(sleeper, &st, 0);
    EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGTERM);

    // Local accounts with the real tools in the agent's overlay.
    auto created =
        cmd.send(rp::CmdLocalUsersOp{"create_user", R"({"name":"e2euser","password":"pw-1"})"});
    EXPECT_EQ(created.status, 3) << created.error_code << " " << created.error_message;
    auto user = cmd.send(rp::CmdLocalUsersOp{"get_user", R"({"name":"e2euser"})"});
    EXPECT_EQ(user.result_json,
              R"({"name":"e2euser","fullName":null,"sid":null,"disabled":false,"locked":false,)"
              R"("passwordExpires":null,"description":null,"groups":["e2euser"]})");
    auto removed =
        cmd.send(rp::CmdLocalUsersOp{"delete_user", R"({"name":"e2euser","removeHome":true})"});
    EXPECT_EQ(removed.status, 3) << removed.error_message;
    EXPECT_EQ(::access("/home/e2euser", F_OK), -1);  // the host's /home never saw it

    // Not installed from the package: the uninstall is refused and nothing is started.
    auto uninstall = cmd.send(rp::UninstallCommand{"e2e", false});
    EXPECT_EQ(uninstall.status, 5);
    EXPECT_EQ(uninstall.error_code, "UNINSTALL_NOT_PACKAGED");
    EXPECT_TRUE(manager.transient_units().empty());

    world.agent().signal(SIGTERM);
    EXPECT_TRUE(world.agent().wait_for_exit(60s).has_value());
}

}  // namespace
