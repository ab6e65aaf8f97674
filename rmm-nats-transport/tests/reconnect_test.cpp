// Reconnection against a real nats-server: restart on the same ports, credentials rotated
// between connections, and a stale link (server stopped with SIGSTOP).
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "nats_test_support.hpp"
#include "rmm_nats_transport/client.hpp"
#include "rmm_testing/mount_ns.hpp"
#include "rmm_testing/nats_jwt.hpp"
#include "rmm_testing/nats_server.hpp"
#include "rmm_testing/net_ns.hpp"

using namespace rmm_nats_transport;
using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace rt = rmm_base::rt;
using nats_test::bytes;
using nats_test::make_runtime;
using nats_test::next_within;
using nats_test::text;

namespace {

asio::awaitable<bool> publish_ok(NatsClient client, std::string subject, std::string payload) {
    auto r = co_await client.publish_raw(std::move(subject), bytes(payload));
    co_return r.has_value();
}

}  // namespace

TEST(NatsReconnect, DelaysKeepTheScheduleWithinTwentyPercentAndDoNotMoveInLockstep) {
    using namespace std::chrono;
    using rmm_nats_transport::jittered_reconnect_delay;
    using rmm_nats_transport::reconnect_delay;
    const milliseconds cap{4000};
    // A fleet of 100 agents, each drawing from its own seeded source as one client does.
    std::vector<microseconds> at_cap;
    for (std::uint64_t seed = 1; seed <= 100; ++seed) {
        std::mt19937_64 rng(seed);
        std::uniform_real_distribution<double> unit(0.0, 1.0);
        for (unsigned attempt = 1; attempt <= 16; ++attempt) {
            const auto d = jittered_reconnect_delay(attempt, cap, unit(rng));
            const microseconds base = reconnect_delay(attempt, cap);
            if (attempt == 1) {
                EXPECT_EQ(d, microseconds(0));  // the first attempt stays immediate
            } else if (attempt == 2) {
                EXPECT_EQ(d, milliseconds(2));
            } else {
                EXPECT_GE(d, base * 8 / 10) << attempt;
                EXPECT_LE(d, base * 12 / 10) << attempt;
            }
            if (attempt == 14) at_cap.push_back(d);
        }
    }
    EXPECT_EQ(reconnect_delay(12, cap), milliseconds(2048));
    EXPECT_EQ(reconnect_delay(13, cap), cap);
    const auto [lo, hi] = std::minmax_element(at_cap.begin(), at_cap.end());
    EXPECT_GT(*hi - *lo, milliseconds(1000));  // spread over most of 3.2 s .. 4.8 s
    EXPECT_EQ(jittered_reconnect_delay(13, cap, 0.0), milliseconds(3200));
    EXPECT_EQ(jittered_reconnect_delay(13, cap, 1.0), milliseconds(4800));
}

TEST(NatsReconnect, RestartOnSamePortsReplaysSubscriptionAndDeliversQueuedPublishes) {
    // The server comes back on its old ports: in a network namespace of its own no other
    // test's connection can take one of them in between.
    RMM_SKIP_WITHOUT_NAMESPACES();
    if (auto why = rmm_testing::enter_private_netns()) GTEST_FAIL() << *why;
    rmm_testing::NatsServer server;
    server.start();
    auto runtime = make_runtime();
    rmm_base::log::ScopedCapture capture;
    auto c = runtime->block_on(NatsClient::connect({server.ws_url(), "t1", "a1", std::nullopt}));
    ASSERT_TRUE(c) << c.error().to_string();
    std::optional<NatsClient> client(std::move(*c));
    auto s = runtime->block_on(client->subscribe("tenant.t1.agent.a1.cmd.>"));
    ASSERT_TRUE(s);
    std::optional<Subscription> sub(std::move(*s));

    server.stop();
    EXPECT_TRUE(nats_test::eventually([&] { return capture.has_event("nats.disconnected"); }));
    // Published while the server is down: waits in the queue and goes out after reconnecting.
    auto during = rt::spawn(runtime->executor(),
                            publish_ok(*client, "tenant.t1.agent.a1.cmd.during", "during"));
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(during.is_finished());
    server.start();

    auto m = runtime->block_on(next_within(*sub, 20s));
    ASSERT_TRUE(m) << "queued publish not delivered";
    EXPECT_EQ(text(m->payload), "during");
    auto published = runtime->block_on(during.join());
    ASSERT_TRUE(published);
    EXPECT_TRUE(*published);
    EXPECT_TRUE(capture.has_event("nats.reconnected"));

    // The subscription was replayed: a peer's message arrives.
    nats_test::Peer peer(server.client_url());
    peer.publish("tenant.t1.agent.a1.cmd.after", "after");
    auto m2 = runtime->block_on(next_within(*sub, 20s));
    ASSERT_TRUE(m2);
    EXPECT_EQ(text(m2->payload), "after");
    sub.reset();
    client.reset();
}

TEST(NatsReconnect, RotatedCredentialsAreUsedAtTheNextHandshake) {
    // The server comes back on its old ports: in a network namespace of its own no other
    // test's connection can take one of them in between.
    RMM_SKIP_WITHOUT_NAMESPACES();
    if (auto why = rmm_testing::enter_private_netns()) GTEST_FAIL() << *why;
    auto op = rmm_testing::NatsOperator::create("op");
    auto account = op.create_account("tenant");
    rmm_testing::NatsServerOptions options;
    options.operator_mode =
        rmm_testing::NatsServerOperatorMode{op.jwt, {{account.key.public_key, account.jwt}}};
    rmm_testing::NatsServer server(options);
    server.start();
    auto dir = nats_test::make_temp_dir();
    auto creds = dir / "nats.creds";
    auto first = account.create_user("first");
    auto second = account.create_user("second");
    nats_test::write_file(creds, rmm_testing::creds_file_text(first.jwt, first.key.seed));

    auto runtime = make_runtime();
    auto c = runtime->block_on(NatsClient::connect({server.ws_url(), "t1", "a1", creds}));
    ASSERT_TRUE(c) << c.error().to_string();
    std::optional<NatsClient> client(std::move(*c));
    auto authorized_user = [&]() -> std::string {
        try {
            auto cz = nats_test::connz(server.monitor_port());
            for (const auto& conn : cz["connections"])
                if (conn.value("name", "") == "agent-a1") return conn.value("authorized_user", "");
        } catch (...) {
        }
        return "";
    };
    EXPECT_EQ(authorized_user(), first.key.public_key);

    // Replaced while connected: the running connection is unaffected.
    nats_test::write_file(creds, rmm_testing::creds_file_text(second.jwt, second.key.seed));
    EXPECT_TRUE(runtime->block_on(publish_ok(*client, "x.y", "still-up")));
    EXPECT_EQ(authorized_user(), first.key.public_key);

    server.stop();
    server.start();
    EXPECT_TRUE(nats_test::eventually([&] { return authorized_user() == second.key.public_key; }))
        << authorized_user();
    client.reset();
    std::filesystem::remove_all(dir);
}

TEST(NatsReconnect, StaleLinkIsDetectedAndReplaced) {
    rmm_testing::NatsServer server;
    server.start();
    auto runtime = make_runtime();
    rmm_base::log::ScopedCapture capture;
    // A ping every 100 ms and up to 100 unanswered: a running server's answer has 10 s, and a
    // link that never counted an answer would be stale after about 10 s.
    ClientSettings settings;
    settings.ping_interval = 100ms;
    settings.max_pings_out = 100;
    settings.connect_timeout = 500ms;
    auto c = runtime->block_on(
        NatsClient::connect({server.ws_url(), "t1", "a1", std::nullopt}, settings));
    ASSERT_TRUE(c) << c.error().to_string();
    std::optional<NatsClient> client(std::move(*c));
    auto s = runtime->block_on(client->subscribe("loop.back"));
    ASSERT_TRUE(s);
    std::optional<Subscription> sub(std::move(*s));
    // Answered pings keep the link: nothing stale while the server runs.
    std::this_thread::sleep_for(11s);
    EXPECT_FALSE(capture.has_event("nats.link.stale"));

    server.pause();
    EXPECT_TRUE(nats_test::eventually([&] { return capture.has_event("nats.link.stale"); }, 60s));
    auto stale = capture.with_event("nats.link.stale");
    ASSERT_FALSE(stale.empty());
    EXPECT_EQ(stale[0].field("pings_out"), "100");
    server.resume();

    EXPECT_TRUE(nats_test::eventually([&] { return capture.has_event("nats.reconnected"); }));
    EXPECT_TRUE(runtime->block_on(publish_ok(*client, "loop.back", "alive")));
    auto m = runtime->block_on(next_within(*sub, 20s));
    ASSERT_TRUE(m);
    EXPECT_EQ(text(m->payload), "alive");
    sub.reset();
    client.reset();
}
