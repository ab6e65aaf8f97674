// The NATS pipeline bring-up against a real nats-server (operator mode) and the fake
// control plane's credentials endpoint.
#include <veltrane_agent_server/nats_pipeline/bring_up.hpp>

#include <rmm_base/log.hpp>
#include <rmm_base/rt/runtime.hpp>
#include <rmm_base/time.hpp>
#include <rmm_platform_linux/cmd_util.hpp>
#include <rmm_testing/fake_control_plane.hpp>
#include <rmm_testing/harness_peer.hpp>
#include <rmm_testing/nats_jwt.hpp>
#include <rmm_testing/nats_server.hpp>

#include <gtest/gtest.h>

#include <rmm_testing/no_programs.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace np = veltrane_agent_server::nats_pipeline;
namespace rt = rmm_base::rt;
using namespace std::chrono_literals;

namespace {

struct Pipeline : ::testing::Test {
    rmm_testing::NatsOperator op = rmm_testing::NatsOperator::create("op");
    rmm_testing::NatsAccount account = op.create_account("tenant");
    std::unique_ptr<rmm_testing::NatsServer> server;
    rmm_testing::FakeControlPlane cp;
    std::unique_ptr<rt::Runtime> runtime;
    std::filesystem::path dir;

    void SetUp() override {
        rmm_testing::NatsServerOptions o;
        o.operator_mode =
            rmm_testing::NatsServerOperatorMode{op.jwt, {{account.key.public_key, account.jwt}}};
        server = std::make_unique<rmm_testing::NatsServer>(o);
        server->start();
        auto r = rt::Runtime::create({.worker_threads = 2, .blocking_threads = 4});
        ASSERT_TRUE(r.has_value());
        runtime = std::move(*r);
        char tmpl[] = "/tmp/vas-bringup-XXXXXX";
        dir = ::mkdtemp(tmpl);
        std::filesystem::create_directories(dir / "host/etc");
        std::ofstream(dir / "host/etc/hostname") << "box\n";
    }
    void TearDown() override {
        runtime.reset();
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }

    void serve_agent_creds() {
        auto user = account.create_user("agent");
        const std::string body = R"({"jwt":")" + user.jwt + R"(","seed":")" + user.key.seed +
                                 R"(","expiresAt":")" +
                                 rmm_base::time::format_rfc3339(rmm_base::time::now() + 24h, 0) +
                                 R"(","subjectSchemes":["tenant.t1.agent.a1.>"]})";
        cp.respond("POST", "/api/remote/agents/a1/nats-creds",
                   rmm_testing::FakeResponse::json(200, body));
    }

    std::filesystem::path peer_creds() {
        auto peer = account.create_user("harness");
        auto path = dir / "peer.creds";
        std::ofstream(path) << rmm_testing::creds_file_text(peer.jwt, peer.key.seed);
        return path;
    }

    np::NatsPipelineInputs inputs(std::string tenant = "t1") {
        np::NatsPipelineInputs in;
        in.http_base = cp.base_url() + "/api/";
        in.relay_url = server->ws_url();
        in.tenant_id = std::move(tenant);
        in.agent_id = "a1";
        in.bearer_token = "boot";
        in.creds_path = dir / "nats.creds";
        in.agent_version = "9.9.9";
        in.capabilities = {"terminal"};
        in.progress = std::make_shared<std::atomic<std::uint64_t>>(0);
        in.host.root = rmm_platform_linux::HostRoot(dir / "host");
        in.host.commands = std::make_shared<NoPrograms>();
        in.heartbeat_periods.light = 300ms;
        in.heartbeat_periods.full = 1s;
        in.heartbeat_periods.extended = 2500ms;
        in.heartbeat_periods.inventory = 100h;
        in.heartbeat_periods.attempt_cap = 5s;
        in.refresh_timing.floor = 100h;  // the worker stays asleep here
        return in;
    }
};

}  // namespace

TEST_F(Pipeline, UpAnnouncesThenHeartbeatsInOrder) {
    serve_agent_creds();
    rmm_testing::HarnessPeer peer(server->client_url(), peer_creds());
    const auto events = peer.subscribe("tenant.t1.agent.a1.event.>");

    rmm_base::log::ScopedCapture cap;
    auto in = inputs();
    auto progress = in.progress;
    auto up = runtime->block_on(np::bring_up_nats_pipeline(std::move(in)));
    ASSERT_TRUE(up.has_value()) << up.error();

    struct stat st {};
    ASSERT_EQ(::stat((dir / "nats.creds").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    // No service manager in this host tree: the warning, and the pipeline still runs.
    auto unavailable = cap.with_event("daemon.systemd_dbus_unavailable");
    ASSERT_EQ(unavailable.size(), 1u);
    EXPECT_EQ(unavailable[0].message,
              "systemd D-Bus unreachable; heartbeat extended will ship empty services array");

    std::vector<std::string> subjects;
    while (subjects.size() < 7) {
        auto m = peer.next(events, 10s);
        ASSERT_TRUE(m.has_value()) << "after " << subjects.size() << " events";
        EXPECT_FALSE(m->data.empty());
        subjects.push_back(m->subject);
    }
    const std::string p = "tenant.t1.agent.a1.event.";
    const std::vector<std::string> head = {p + "agent_connected", p + "heartbeat.light",
                                           p + "heartbeat.full", p + "heartbeat.extended",
                                           p + "heartbeat.inventory"};
    EXPECT_EQ(std::vector<std::string>(subjects.begin(), subjects.begin() + 5), head);
    EXPECT_EQ(subjects[5], p + "heartbeat.light");

    // Cancelling stops the heartbeat task and the command loop, not the refresher's worker.
    up->cancel.cancel();
    auto join = [&]() -> boost::asio::awaitable<bool> {
        const bool hb = co_await up->heartbeat_handle.join_for(5s);
        const bool loop = co_await up->command_loop_handle.join_for(5s);
        co_return hb&& loop;
    };
    EXPECT_TRUE(runtime->block_on(join()));
    EXPECT_FALSE(up->refresh_handle.is_finished());
    EXPECT_GE(progress->load(), 1u);
}

TEST_F(Pipeline, FailuresInOrder) {
    // Unreachable credentials endpoint: nothing else is tried.
    {
        auto in = inputs();
        in.http_base = "http://127.0.0.1:" + std::to_string(rmm_testing::pick_free_port()) + "/api";
        auto up = runtime->block_on(np::bring_up_nats_pipeline(std::move(in)));
        ASSERT_FALSE(up.has_value());
        EXPECT_EQ(up.error().rfind("initial NATS JWT fetch failed: transient: http: ", 0), 0u)
            << up.error();
        EXPECT_FALSE(std::filesystem::exists(dir / "nats.creds"));
    }
    // A tenant id with a dot: credentials written, then the connect error.
    serve_agent_creds();
    {
        auto up = runtime->block_on(np::bring_up_nats_pipeline(inputs("t.1")));
        ASSERT_FALSE(up.has_value());
        EXPECT_EQ(up.error().rfind("NATS connect: config error: ", 0), 0u) << up.error();
        EXPECT_NE(up.error().find("tenant_id"), std::string::npos) << up.error();
        EXPECT_TRUE(std::filesystem::exists(dir / "nats.creds"));
    }
    // A relay that refuses the connection fails at once.
    {
        auto in = inputs();
        in.relay_url = "ws://127.0.0.1:" + std::to_string(rmm_testing::pick_free_port());
        auto up = runtime->block_on(np::bring_up_nats_pipeline(std::move(in)));
        ASSERT_FALSE(up.has_value());
        EXPECT_EQ(up.error().rfind("NATS connect: nats connect failed: ", 0), 0u) << up.error();
    }
}
