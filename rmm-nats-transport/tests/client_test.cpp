// The NATS client against a real nats-server (websocket listener on 127.0.0.1), and against a
// scripted server for the payload limits a real one will not announce.
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <mutex>
#include <set>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "nats_test_support.hpp"
#include "rmm_base/log_budget.hpp"
#include "rmm_nats_transport/client.hpp"
#include "rmm_testing/fake_nats_ws.hpp"
#include "rmm_testing/nats_jwt.hpp"
#include "rmm_testing/nats_server.hpp"

using namespace rmm_nats_transport;
using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace rt = rmm_base::rt;
using nats_test::bytes;
using nats_test::make_runtime;
using nats_test::next_within;
using nats_test::text;

namespace {

const nlohmann::json* connection_named(const nlohmann::json& cz, const std::string& name) {
    for (const auto& c : cz["connections"])
        if (c.value("name", "") == name) return &c;
    return nullptr;
}

// Operator-mode server with one account, and credentials files for users of it.
struct AuthFixture {
    rmm_testing::NatsOperator op = rmm_testing::NatsOperator::create("test-operator");
    rmm_testing::NatsAccount account = op.create_account("tenant");
    std::filesystem::path dir = nats_test::make_temp_dir();
    rmm_testing::NatsServer server{options()};

    rmm_testing::NatsServerOptions options() const {
        rmm_testing::NatsServerOptions o;
        o.operator_mode =
            rmm_testing::NatsServerOperatorMode{op.jwt, {{account.key.public_key, account.jwt}}};
        return o;
    }

    std::filesystem::path creds_for(const std::string& name,
                                    const rmm_testing::UserPermissions& perms = {}) {
        auto user = account.create_user(name, perms);
        auto path = dir / (name + ".creds");
        nats_test::write_file(path, rmm_testing::creds_file_text(user.jwt, user.key.seed));
        return path;
    }
    ~AuthFixture() { std::filesystem::remove_all(dir); }
};

asio::awaitable<tl::expected<void, NatsTransportError>> publish_result(NatsClient client,
                                                                       std::string subject,
                                                                       Bytes payload) {
    auto op = client.publish_raw(std::move(subject), std::move(payload));
    co_return co_await std::move(op);
}

}  // namespace

TEST(NatsClient, ConnectWithoutAuthPublishAndSubscribe) {
    rmm_testing::NatsServer server;
    server.start();
    auto runtime = make_runtime();
    nats_test::Peer peer(server.client_url());
    auto events = peer.subscribe("tenant.t1.agent.a1.event.>");

    auto c = runtime->block_on(NatsClient::connect({server.ws_url(), "t1", "a1", std::nullopt}));
    ASSERT_TRUE(c) << c.error().to_string();
    std::optional<NatsClient> client(std::move(*c));
    auto s = runtime->block_on(client->subscribe_commands());
    ASSERT_TRUE(s) << s.error().to_string();
    std::optional<Subscription> sub(std::move(*s));
    EXPECT_EQ(sub->subject(), "tenant.t1.agent.a1.cmd.>");

    // The server sees the connection's name and exactly the command subscription.
    auto cz = nats_test::connz(server.monitor_port());
    const auto* conn = connection_named(cz, "agent-a1");
    ASSERT_NE(conn, nullptr) << cz.dump();
    EXPECT_EQ((*conn)["subscriptions_list"], nlohmann::json::array({"tenant.t1.agent.a1.cmd.>"}));

    // A clone publishes; the peer receives the bytes.
    NatsClient clone = *client;
    auto pr = runtime->block_on(
        clone.publish_raw("tenant.t1.agent.a1.event.heartbeat.light", bytes("hb\r\n1")));
    ASSERT_TRUE(pr) << pr.error().to_string();
    auto got = peer.next(events);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->subject, "tenant.t1.agent.a1.event.heartbeat.light");
    EXPECT_EQ(got->data, "hb\r\n1");

    // A command from the peer arrives with its subject, reply subject and payload, in order.
    peer.publish("tenant.t1.agent.a1.cmd.run", "first", "reply.subject.1");
    peer.publish("tenant.t1.agent.a1.cmd.run", "second");
    auto m1 = runtime->block_on(next_within(*sub));
    auto m2 = runtime->block_on(next_within(*sub));
    ASSERT_TRUE(m1 && m2);
    EXPECT_EQ(m1->subject, "tenant.t1.agent.a1.cmd.run");
    EXPECT_EQ(m1->reply, "reply.subject.1");
    EXPECT_EQ(text(m1->payload), "first");
    EXPECT_FALSE(m2->reply);
    EXPECT_EQ(text(m2->payload), "second");

    // Dropping the subscription unsubscribes.
    sub.reset();
    EXPECT_TRUE(nats_test::eventually([&] {
        auto cz2 = nats_test::connz(server.monitor_port());
        const auto* c2 = connection_named(cz2, "agent-a1");
        return c2 && !c2->contains("subscriptions_list");
    }));
    clone = NatsClient(*client);
    client.reset();
}

TEST(NatsClient, InvalidIdsFailBeforeAnyConnection) {
    auto runtime = make_runtime();
    // Nothing listens here: a Config error proves no connection was tried.
    const std::string url = "ws://127.0.0.1:" + std::to_string(rmm_testing::pick_free_port());
    struct Case {
        std::string tenant, agent, error;
    };
    const Case cases[] = {
        {"", "a1", R"(config error: tenant_id is not a valid NATS subject token: "")"},
        {"t.1", "a1", R"(config error: tenant_id is not a valid NATS subject token: "t.1")"},
        {"t1", "a 1", R"(config error: agent_id is not a valid NATS subject token: "a 1")"},
        {"t1", "a.1", R"(config error: agent_id is not a valid NATS subject token: "a.1")"},
        {"t1", "a*", R"(config error: agent_id is not a valid NATS subject token: "a*")"},
        {"t1", "a>", R"(config error: agent_id is not a valid NATS subject token: "a>")"},
        {"t1", "a\u00a0b",
         "config error: agent_id is not a valid NATS subject token: \"a\u00a0b\""},
        {"t1", "a\tb", R"(config error: agent_id is not a valid NATS subject token: "a\tb")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        auto r = runtime->block_on(NatsClient::connect({url, c.tenant, c.agent, std::nullopt}));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), NatsTransportError::Kind::Config);
        EXPECT_EQ(r.error().to_string(), c.error);
    }
    auto refused = runtime->block_on(NatsClient::connect({url, "t1", "a1", std::nullopt}));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), NatsTransportError::Kind::Connect);
    EXPECT_TRUE(refused.error().to_string().starts_with("nats connect failed: "))
        << refused.error().to_string();
}

TEST(NatsClient, JwtAuthAndNonFatalPermissionViolation) {
    AuthFixture fx;
    fx.server.start();
    rmm_testing::UserPermissions perms;
    perms.pub_allow = {"tenant.t1.agent.a1.>"};
    perms.sub_allow = {"tenant.t1.agent.a1.cmd.>"};
    auto agent_creds = fx.creds_for("agent", perms);
    auto peer_creds = fx.creds_for("peer");
    auto runtime = make_runtime();
    nats_test::Peer peer(fx.server.client_url(), peer_creds);
    auto events = peer.subscribe("tenant.t1.agent.a1.event.>");

    // Without credentials the server refuses the connection.
    auto anon =
        runtime->block_on(NatsClient::connect({fx.server.ws_url(), "t1", "a1", std::nullopt}));
    ASSERT_FALSE(anon);
    EXPECT_EQ(anon.error().kind(), NatsTransportError::Kind::Connect);

    rmm_base::log::ScopedCapture capture;
    auto c = runtime->block_on(NatsClient::connect({fx.server.ws_url(), "t1", "a1", agent_creds}));
    ASSERT_TRUE(c) << c.error().to_string();
    std::optional<NatsClient> client(std::move(*c));
    auto s = runtime->block_on(client->subscribe_commands());
    ASSERT_TRUE(s);
    std::optional<Subscription> sub(std::move(*s));

    // A publish outside the permissions is refused by the server but the link stays up.
    EXPECT_TRUE(runtime->block_on(client->publish_raw("other.tenant.subject", bytes("x"))));
    EXPECT_TRUE(
        nats_test::eventually([&] { return capture.has_event("nats.permission_violation"); }));
    EXPECT_TRUE(
        runtime->block_on(client->publish_raw("tenant.t1.agent.a1.event.telemetry", bytes("ok"))));
    auto got = peer.next(events);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->data, "ok");
    peer.publish("tenant.t1.agent.a1.cmd.x", "cmd");
    auto m = runtime->block_on(next_within(*sub));
    ASSERT_TRUE(m);
    EXPECT_EQ(text(m->payload), "cmd");
    EXPECT_FALSE(capture.has_event("nats.disconnected"));
    EXPECT_EQ(nats_test::connz(fx.server.monitor_port())["num_connections"], 2);
    sub.reset();
    client.reset();
}

TEST(NatsClient, CredentialsFileErrors) {
    AuthFixture fx;
    fx.server.start();
    auto runtime = make_runtime();
    auto user = fx.account.create_user("agent");
    const std::string jwt_block =
        "-----BEGIN NATS USER JWT-----\n" + user.jwt + "\n------END NATS USER JWT------\n";
    const std::string seed_block =
        "-----BEGIN USER NKEY SEED-----\n" + user.key.seed + "\n------END USER NKEY SEED------\n";
    struct Case {
        const char* name;
        std::optional<std::string> contents;  // nothing: file missing
        std::string error;                    // prefix of the display text; empty: success
    };
    const Case cases[] = {
        {"missing file", std::nullopt,
         "nats connect failed: read creds: No such file or directory"},
        {"no seed block", jwt_block, "nats connect failed: creds file missing JWT or NKEY block"},
        {"no jwt block", seed_block, "nats connect failed: creds file missing JWT or NKEY block"},
        {"empty seed block",
         jwt_block + "-----BEGIN USER NKEY SEED-----\n\n------END USER NKEY SEED------\n",
         "nats connect failed: nkey seed: empty seed"},
        {"garbage seed",
         jwt_block + "-----BEGIN USER NKEY SEED-----\nSUXXXX\n------END USER NKEY SEED------\n",
         "nats connect failed: nkey seed: "},
        {"blocks reversed, white space around", "\n" + seed_block + "\n\n  " + jwt_block + "  \n",
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto path = fx.dir / "case.creds";
        std::filesystem::remove(path);
        if (c.contents) nats_test::write_file(path, *c.contents);
        auto r = runtime->block_on(NatsClient::connect({fx.server.ws_url(), "t1", "a1", path}));
        if (c.error.empty()) {
            EXPECT_TRUE(r) << r.error().to_string();
        } else {
            ASSERT_FALSE(r);
            EXPECT_TRUE(r.error().to_string().starts_with(c.error)) << r.error().to_string();
        }
    }
}

// The scheme is read in any letter case: an upper-case WSS:// URL is a TLS connection (and
// so pinned) like wss://, never a plain one. Against a plain websocket port the TLS
// handshake then fails, where ws:// to the same port connects.
TEST(NatsClient, UpperCaseWssIsTlsLikeLowerCase) {
    rmm_testing::NatsServer server;
    server.start();
    auto runtime = make_runtime();
    const std::string plain = server.ws_url();
    ASSERT_EQ(plain.rfind("ws://", 0), 0u) << plain;
    const std::string upper = "WSS://" + plain.substr(5);
    auto tls = runtime->block_on(NatsClient::connect({upper, "t1", "a1", std::nullopt}));
    ASSERT_FALSE(tls);
    EXPECT_EQ(tls.error().kind(), NatsTransportError::Kind::Connect);
    EXPECT_EQ(tls.error().to_string().find("scheme"), std::string::npos) << tls.error().to_string();
    EXPECT_NE(tls.error().to_string().find("tls"), std::string::npos) << tls.error().to_string();
    auto ok = runtime->block_on(NatsClient::connect({plain, "t1", "a1", std::nullopt}));
    EXPECT_TRUE(ok) << ok.error().to_string();
}

TEST(NatsClient, PayloadOverServerMaximumIsRefused) {
    rmm_testing::NatsServerOptions options;
    options.max_payload = 1024;
    rmm_testing::NatsServer server(options);
    server.start();
    auto runtime = make_runtime();
    auto c = runtime->block_on(NatsClient::connect({server.ws_url(), "t1", "a1", std::nullopt}));
    ASSERT_TRUE(c) << c.error().to_string();
    EXPECT_EQ(c->max_payload(), 1024);
    auto big = runtime->block_on(c->publish_raw("a.b", Bytes(1025, 'x')));
    ASSERT_FALSE(big);
    EXPECT_EQ(big.error().kind(), NatsTransportError::Kind::Publish);
    EXPECT_TRUE(
        big.error().to_string().starts_with("nats publish failed: maximum payload exceeded"))
        << big.error().to_string();
    EXPECT_TRUE(runtime->block_on(c->publish_raw("a.b", Bytes(1024, 'x'))));
    auto bad_subject = runtime->block_on(c->publish_raw("a b", Bytes{}));
    ASSERT_FALSE(bad_subject);
    EXPECT_EQ(bad_subject.error().kind(), NatsTransportError::Kind::Publish);
}

TEST(NatsClient, LargePayloadAndHeaderMessagesArriveWhole) {
    rmm_testing::NatsServer server;
    server.start();
    auto runtime = make_runtime();
    nats_test::Peer peer(server.client_url());
    auto back = peer.subscribe("to.peer");
    auto c = runtime->block_on(NatsClient::connect({server.ws_url(), "t1", "a1", std::nullopt}));
    ASSERT_TRUE(c);
    std::optional<NatsClient> client(std::move(*c));
    auto s = runtime->block_on(client->subscribe("to.agent"));
    ASSERT_TRUE(s);
    std::optional<Subscription> sub(std::move(*s));

    std::string big(900 * 1024, '\0');
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 131) % 251);
    peer.publish("to.agent", big);
    auto m = runtime->block_on(next_within(*sub));
    ASSERT_TRUE(m);
    EXPECT_EQ(m->payload.size(), big.size());
    EXPECT_TRUE(text(m->payload) == big);

    // And the other way.
    ASSERT_TRUE(runtime->block_on(client->publish_raw("to.peer", bytes(big))));
    auto got = peer.next(back);
    ASSERT_TRUE(got);
    EXPECT_TRUE(got->data == big);

    // A message with headers is delivered as its payload.
    peer.publish_with_header("to.agent", "with-headers");
    auto h = runtime->block_on(next_within(*sub));
    ASSERT_TRUE(h);
    EXPECT_EQ(text(h->payload), "with-headers");
    sub.reset();
    client.reset();
}

TEST(NatsClient, FullSubscriptionBufferDropsAndWarnsAndStreamEndsWithTheClient) {
    rmm_testing::NatsServer server;
    server.start();
    auto runtime = make_runtime();
    nats_test::Peer peer(server.client_url());
    rmm_base::log::ScopedCapture capture;
    ClientSettings settings;
    settings.subscription_buffer = 4;
    auto c = runtime->block_on(
        NatsClient::connect({server.ws_url(), "t1", "a1", std::nullopt}, settings));
    ASSERT_TRUE(c);
    std::optional<NatsClient> client(std::move(*c));
    auto s = runtime->block_on(client->subscribe("burst"));
    ASSERT_TRUE(s);
    std::optional<Subscription> sub(std::move(*s));
    for (int i = 0; i < 10; ++i) peer.publish("burst", "m" + std::to_string(i));
    EXPECT_TRUE(nats_test::eventually([&] { return sub->dropped() == 6; })) << sub->dropped();
    EXPECT_EQ(capture.with_event("nats.subscription.overflow").size(), 1u);
    // The first four are kept, in order.
    for (int i = 0; i < 4; ++i) {
        auto m = runtime->block_on(next_within(*sub));
        ASSERT_TRUE(m);
        EXPECT_EQ(text(m->payload), "m" + std::to_string(i));
    }
    // Room again: new messages are delivered.
    peer.publish("burst", "later");
    auto later = runtime->block_on(next_within(*sub));
    ASSERT_TRUE(later);
    EXPECT_EQ(text(later->payload), "later");

    // The last handle gone: the connection closes and the stream ends.
    client.reset();
    auto end = runtime->block_on(rt::timeout(sub->next(), 10s));
    ASSERT_TRUE(end) << "stream did not end";
    EXPECT_FALSE(*end);
    EXPECT_TRUE(nats_test::eventually(
        [&] { return nats_test::connz(server.monitor_port())["num_connections"] == 1; }));
}

// A server's payload limit is taken as it is, held to 64 MiB at most (a huge one would have
// events of any size built and sent to a server that cannot take them; that is told once).
// Nothing above the figure a server announced is ever written: this server takes exactly
// what it announces and records the size of every publication it reads.
TEST(NatsClient, AnnouncedPayloadLimitIsHeldToItsRange) {
    constexpr std::int64_t kMiB = 1024 * 1024;
    struct Case {
        std::string announced;  // as written in the INFO
        std::int64_t used;
        bool told;
    };
    const std::vector<Case> cases{
        {"64", 64, false},
        {"0", 0, false},
        {"-1", -1, false},
        {"9223372036854775807", 64 * kMiB, true},
        {"18446744073709551615", 64 * kMiB, true},
        {"1024", 1024, false},
        {"1048576", kMiB, false},
        {"67108864", 64 * kMiB, false},
    };
    auto runtime = make_runtime();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.announced);
        rmm_testing::FakeNatsWs server;
        server.set_announced_max_payload_text(c.announced);
        rmm_base::log::ScopedCapture capture;
        auto connected =
            runtime->block_on(NatsClient::connect({server.url(), "t1", "a1", std::nullopt}));
        ASSERT_TRUE(connected) << connected.error().to_string();
        std::optional<NatsClient> client(std::move(*connected));
        EXPECT_EQ(client->max_payload(), c.used);
        const auto told = capture.with_event("nats.max_payload.out_of_range");
        if (c.told) {
            ASSERT_EQ(told.size(), 1u);
            EXPECT_EQ(told[0].level, rmm_base::log::Level::Warn);
            EXPECT_EQ(told[0].field("announced"),
                      c.announced == "18446744073709551615" ? "9223372036854775807" : c.announced);
            EXPECT_EQ(told[0].field("used"), std::to_string(c.used));
        } else {
            EXPECT_TRUE(told.empty());
        }
        // One byte over the limit in use is refused before it is sent; the limit itself goes
        // out whole (sent here for the small limits only).
        const std::size_t over_size = c.used < 0 ? 0 : static_cast<std::size_t>(c.used) + 1;
        auto over = runtime->block_on(client->publish_raw("a.over", Bytes(over_size, 'x')));
        ASSERT_FALSE(over);
        EXPECT_EQ(over.error().to_string(), "nats publish failed: maximum payload exceeded (" +
                                                std::to_string(over_size) + " > " +
                                                std::to_string(c.used) + ")");
        if (c.used >= 0 && c.used <= kMiB) {
            auto full = runtime->block_on(
                client->publish_raw("a.full", Bytes(static_cast<std::size_t>(c.used), 'y')));
            EXPECT_TRUE(full) << full.error().to_string();
            // Written; the server reads it a moment later.
            for (int i = 0; i < 3000 && server.publications().empty(); ++i)
                std::this_thread::sleep_for(10ms);
            ASSERT_EQ(server.publications().size(), 1u);
        }
        for (const auto& p : server.publications()) {
            EXPECT_EQ(p.subject, "a.full");
            EXPECT_EQ(static_cast<std::int64_t>(p.payload.size()), c.used);
        }
        for (const std::size_t size : server.pub_sizes())
            EXPECT_LE(static_cast<std::int64_t>(size), c.used);
        EXPECT_EQ(server.refused(), 0);
        EXPECT_EQ(server.sessions(), 1);
        client.reset();
    }
}

// A server that keeps announcing new limits out of range (4,000 INFO lines alternating two
// such values) gets a few records of them a minute, not one each; one further record tells
// how many were left out once the client has gone. The limits themselves are all taken.
TEST(NatsClient, OutOfRangeLimitsAnnouncedOverAndOverAreToldAFewTimesAMinute) {
    constexpr int kInfos = 4000;
    constexpr std::size_t kLetThrough = rmm_base::log::RecordBudget::Limits{}.records;
    constexpr std::int64_t kMaxUsable = 64 * 1024 * 1024;
    rmm_testing::FakeNatsWs server;
    server.set_announced_max_payload(100 * 1024 * 1024);
    std::string infos;
    for (int i = 0; i < kInfos; ++i)
        infos += std::string(R"(INFO {"server_id":"FAKE","max_payload":)") +
                 (i % 2 == 0 ? "9223372036854775807" : "67108865") + "}\r\n";
    infos += R"(INFO {"server_id":"FAKE","max_payload":2048})"
             "\r\n";
    server.set_after_info(infos);
    auto runtime = make_runtime();
    rmm_base::log::ScopedCapture capture;
    auto connected =
        runtime->block_on(NatsClient::connect({server.url(), "t1", "a1", std::nullopt}));
    ASSERT_TRUE(connected) << connected.error().to_string();
    std::optional<NatsClient> client(std::move(*connected));
    // Everything sent before the PONG of the handshake has been taken.
    EXPECT_EQ(client->max_payload(), 2048);
    const auto told = capture.with_event("nats.max_payload.out_of_range");
    ASSERT_EQ(told.size(), kLetThrough);
    EXPECT_EQ(told[0].field("announced"), std::to_string(100 * 1024 * 1024));
    EXPECT_EQ(told[1].field("announced"), "9223372036854775807");
    EXPECT_EQ(told[2].field("announced"), "67108865");
    EXPECT_EQ(told[2].field("used"), std::to_string(kMaxUsable));
    EXPECT_FALSE(capture.has_event("log.suppressed"));

    client.reset();
    ASSERT_TRUE(nats_test::eventually([&] { return capture.has_event("log.suppressed"); }));
    const auto left_out = capture.with_event("log.suppressed");
    ASSERT_EQ(left_out.size(), 1u);
    EXPECT_EQ(left_out[0].level, rmm_base::log::Level::Warn);
    EXPECT_EQ(left_out[0].target, "rmm_nats_transport::client");
    EXPECT_EQ(left_out[0].field("suppressed_event"), "nats.max_payload.out_of_range");
    EXPECT_EQ(left_out[0].field("count"), std::to_string(kInfos + 1 - kLetThrough));
}

// A server refusing subjects over and over (the link lives on) has a few records a minute
// written, then one telling how many were left out.
TEST(NatsClient, PermissionRefusalsSentOverAndOverAreToldAFewTimesAMinute) {
    constexpr int kRefusals = 4000;
    constexpr std::size_t kLetThrough = rmm_base::log::RecordBudget::Limits{}.records;
    rmm_testing::FakeNatsWs server;
    std::string refusals;
    for (int i = 0; i < kRefusals; ++i)
        refusals +=
            "-ERR 'Permissions Violation for Publish to \"x." + std::to_string(i) + "\"'\r\n";
    server.set_after_info(refusals);
    auto runtime = make_runtime();
    rmm_base::log::ScopedCapture capture;
    auto connected =
        runtime->block_on(NatsClient::connect({server.url(), "t1", "a1", std::nullopt}));
    ASSERT_TRUE(connected) << connected.error().to_string();
    std::optional<NatsClient> client(std::move(*connected));
    const auto told = capture.with_event("nats.permission_violation");
    ASSERT_EQ(told.size(), kLetThrough);
    EXPECT_EQ(told[0].field("error"), "Permissions Violation for Publish to \"x.0\"");
    EXPECT_EQ(server.sessions(), 1);
    client.reset();
    ASSERT_TRUE(nats_test::eventually([&] { return capture.has_event("log.suppressed"); }));
    const auto left_out = capture.with_event("log.suppressed");
    ASSERT_EQ(left_out.size(), 1u);
    EXPECT_EQ(left_out[0].field("suppressed_event"), "nats.permission_violation");
    EXPECT_EQ(left_out[0].field("count"), std::to_string(kRefusals - kLetThrough));
}

// A publication queued while the link is down was checked against the old session's limit;
// the new session's server takes less. It fails to its publisher, unsent, instead of being
// written, refused by the server, which drops the link, and carried into the next session.
TEST(NatsClient, PublishQueuedAcrossAReconnectIsCheckedAgainstTheNewSessionsLimit) {
    rmm_testing::FakeNatsWs server;
    server.set_announced_max_payload(4096);
    auto runtime = make_runtime();
    rmm_base::log::ScopedCapture capture;
    ClientSettings settings;
    settings.max_reconnect_delay = 100ms;
    auto connected =
        runtime->block_on(NatsClient::connect({server.url(), "t1", "a1", std::nullopt}, settings));
    ASSERT_TRUE(connected) << connected.error().to_string();
    std::optional<NatsClient> client(std::move(*connected));
    ASSERT_EQ(server.sessions(), 1);

    server.set_refusing(true);
    server.drop_sessions();
    ASSERT_TRUE(nats_test::eventually([&] { return capture.has_event("nats.disconnected"); }));
    auto big = rt::spawn(runtime->executor(), publish_result(*client, "a.big", Bytes(3000, 'b')));
    auto small =
        rt::spawn(runtime->executor(), publish_result(*client, "a.small", Bytes(100, 's')));
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(big.is_finished());  // waiting in the queue for the link

    server.set_announced_max_payload(1024);
    server.set_refusing(false);
    ASSERT_TRUE(nats_test::eventually([&] { return big.is_finished() && small.is_finished(); }));
    auto big_result = runtime->block_on(big.join());
    ASSERT_TRUE(big_result);
    ASSERT_FALSE(*big_result);
    EXPECT_EQ(big_result->error().to_string(),
              "nats publish failed: maximum payload exceeded (3000 > 1024)");
    auto small_result = runtime->block_on(small.join());
    ASSERT_TRUE(small_result);
    EXPECT_TRUE(*small_result) << small_result->error().to_string();

    // The link lives on: the server refused nothing, and a later publish goes out on the
    // same session.
    ASSERT_TRUE(runtime->block_on(client->publish_raw("a.after", Bytes(1024, 'a'))));
    ASSERT_TRUE(nats_test::eventually([&] { return server.publications().size() >= 2; }));
    const auto pubs = server.publications();
    ASSERT_EQ(pubs.size(), 2u);
    EXPECT_EQ(pubs[0].subject, "a.small");
    EXPECT_EQ(pubs[1].subject, "a.after");
    for (const auto& p : pubs) EXPECT_EQ(p.connection, 2);
    EXPECT_EQ(server.refused(), 0);
    EXPECT_EQ(server.sessions(), 2);
    EXPECT_EQ(capture.with_event("nats.disconnected").size(), 1u);
    client.reset();
}

// A server that announces more than it takes (as a proxy in front of an honest one may)
// refuses an oversize publication as soon as it has read its PUB line and drops the link,
// the rest unread: 8 MiB is more than the client's send buffer and the server's receive
// buffer hold, so the client's write of it fails. (A write that completed before the refusal
// would count as delivered, as any written publication does, and not go out again.) The
// publication goes out again once, on its own, in the next session; refused again, it fails
// to its publisher, and the link carries on: a command arriving afterwards is answered. What
// was written with it the first time is not lost.
TEST(NatsClient, PublicationTheServerRefusesFailsAfterTwoSessionsAndTheLinkCarriesOn) {
    constexpr std::size_t kMiB = 1024 * 1024;
    rmm_testing::FakeNatsWs server;
    server.set_announced_max_payload_text("9223372036854775807");
    server.set_enforced_max_payload(kMiB);
    auto runtime = make_runtime();
    rmm_base::log::ScopedCapture capture;
    auto connected =
        runtime->block_on(NatsClient::connect({server.url(), "t1", "a1", std::nullopt}));
    ASSERT_TRUE(connected) << connected.error().to_string();
    std::optional<NatsClient> client(std::move(*connected));
    ASSERT_EQ(client->max_payload(), 64 * static_cast<std::int64_t>(kMiB));
    auto s = runtime->block_on(client->subscribe_commands());
    ASSERT_TRUE(s) << s.error().to_string();
    std::optional<Subscription> sub(std::move(*s));

    auto big = rt::spawn(
        runtime->executor(),
        publish_result(*client, "tenant.t1.agent.a1.event.journal_line.x", Bytes(8 * kMiB, 'b')));
    auto small =
        rt::spawn(runtime->executor(), publish_result(*client, "a.small", Bytes(100, 's')));
    ASSERT_TRUE(nats_test::eventually([&] { return big.is_finished(); }, 60s))
        << "sessions " << server.sessions() << ", refused " << server.refused();
    auto big_result = runtime->block_on(big.join());
    ASSERT_TRUE(big_result);
    ASSERT_FALSE(*big_result) << "told success for what the server refused";
    EXPECT_EQ(big_result->error().kind(), NatsTransportError::Kind::Publish);
    EXPECT_TRUE(big_result->error().to_string().starts_with(
        "nats publish failed: not delivered: the link ended twice before the server confirmed "
        "it ("))
        << big_result->error().to_string();
    EXPECT_EQ(server.refused(), 2);
    EXPECT_LE(server.sessions(), 3);

    // A command after it is answered, within seconds.
    std::optional<Message> command;
    ASSERT_TRUE(nats_test::eventually(
        [&] { return server.deliver("tenant.t1.agent.a1.cmd.ping", "ping", "reply.1") == 1; },
        30s));
    command = runtime->block_on(next_within(*sub, 30s));
    ASSERT_TRUE(command);
    ASSERT_TRUE(command->reply);
    auto answered = runtime->block_on(client->publish_raw(*command->reply, bytes("pong")));
    EXPECT_TRUE(answered) << answered.error().to_string();
    auto small_result = runtime->block_on(small.join());
    ASSERT_TRUE(small_result);
    EXPECT_TRUE(*small_result) << small_result->error().to_string();

    // Written; the server reads them a moment later.
    const auto count = [&](std::string_view subject) {
        const auto pubs = server.publications();
        return std::count_if(pubs.begin(), pubs.end(),
                             [&](const auto& p) { return p.subject == subject; });
    };
    EXPECT_TRUE(nats_test::eventually([&] { return count("reply.1") >= 1; }, 30s));
    const auto pubs = server.publications();
    EXPECT_EQ(std::count_if(pubs.begin(), pubs.end(),
                            [](const auto& p) { return p.subject == "reply.1"; }),
              1);
    EXPECT_GE(std::count_if(pubs.begin(), pubs.end(),
                            [](const auto& p) { return p.subject == "a.small"; }),
              1);
    EXPECT_EQ(server.refused(), 2);
    EXPECT_EQ(server.sessions(), 3);
    EXPECT_EQ(capture.with_event("nats.disconnected").size(), 2u);
    sub.reset();
    client.reset();
}

// A batch of publications whose write fails: hundreds of small ones and a large one behind
// them, queued while the link is down so that the next session writes them as one message.
// The server drops that session when it reads the large one's PUB, leaving the rest unread,
// and the write fails. The session after it must carry them all again, in their order, in one
// message behind one PING, and send nothing else until its PONG; the server holds its PONGs
// so that the tests decide what comes first, the PONG or the end of the link.
class NatsClientResentBatch : public ::testing::Test {
  protected:
    static constexpr int kSmall = 300;
    static constexpr std::size_t kLarge = 16 * 1024 * 1024;  // more than sockets buffer
    static constexpr std::string_view kLargeSubject = "batch.large";

    void SetUp() override {
        server.set_announced_max_payload(64 * 1024 * 1024);
        ClientSettings settings;
        settings.max_reconnect_delay = 100ms;
        auto connected = runtime->block_on(
            NatsClient::connect({server.url(), "t1", "a1", std::nullopt}, settings));
        ASSERT_TRUE(connected) << connected.error().to_string();
        client.emplace(std::move(*connected));
        for (int i = 0; i < kSmall; ++i) subjects.push_back("batch." + std::to_string(i));
        subjects.emplace_back(kLargeSubject);
        outcomes.resize(subjects.size());
    }
    void TearDown() override {
        client.reset();
        runtime.reset();
    }

    // Queues the batch while the link is down, fails its write in session 2 and waits until
    // session 3 has written it again with a PING whose PONG the server holds.
    void fail_the_write_and_wait_for_the_resend() {
        server.set_refusing(true);
        server.drop_sessions();
        ASSERT_TRUE(nats_test::eventually([&] { return capture.has_event("nats.disconnected"); }));
        // Started in order on one strand: each is queued before the next starts.
        auto strand = asio::make_strand(runtime->executor());
        for (std::size_t i = 0; i < subjects.size(); ++i) {
            Bytes payload = i < kSmall ? bytes("p" + std::to_string(i)) : Bytes(kLarge, 'L');
            asio::co_spawn(strand, publish_result(*client, subjects[i], std::move(payload)),
                           [this, i](std::exception_ptr, tl::expected<void, NatsTransportError> r) {
                               std::lock_guard lock(mu);
                               outcomes[i] = r ? std::string() : r.error().to_string();
                           });
        }
        std::promise<void> queued;
        asio::post(strand, [&] { queued.set_value(); });
        queued.get_future().wait();

        server.set_drop_at_pub(std::string(kLargeSubject));
        server.set_holding_pongs(true);
        server.set_refusing(false);
        ASSERT_TRUE(nats_test::eventually([&] { return server.held_pings() == 1; }, 60s))
            << "sessions " << server.sessions();
        ASSERT_EQ(server.sessions(), 3);
        // Session 2 carried the batch in one message and ended at the large one's PUB.
        const auto pubs_in_2 = pub_subjects(2);
        EXPECT_EQ(pubs_in_2.first, subjects);
        EXPECT_EQ(pubs_in_2.second.size(), 1u) << "written in more than one message";
        // Session 3: the handshake, then every publication of the batch again, in order and
        // in one message, behind them a single PING, and nothing else.
        std::vector<std::string> after_handshake;
        std::set<int> messages;
        for (const auto& op : server.operations()) {
            if (op.connection != 3 || op.message < 2) continue;
            after_handshake.push_back(op.verb + (op.subject.empty() ? "" : " " + op.subject));
            messages.insert(op.message);
        }
        std::vector<std::string> expected;
        for (const auto& subject : subjects) expected.push_back("PUB " + subject);
        expected.emplace_back("PING");
        EXPECT_EQ(after_handshake, expected);
        EXPECT_EQ(messages.size(), 1u) << "sent again in more than one message";
        // None is settled while the PONG is held.
        EXPECT_EQ(finished(), 0u);
    }

    // The PUB subjects session `connection` read in order, and the messages that carried them.
    std::pair<std::vector<std::string>, std::set<int>> pub_subjects(int connection) const {
        std::pair<std::vector<std::string>, std::set<int>> out;
        for (const auto& op : server.operations()) {
            if (op.connection != connection || op.verb != "PUB") continue;
            out.first.push_back(op.subject);
            out.second.insert(op.message);
        }
        return out;
    }
    std::size_t finished() {
        std::lock_guard lock(mu);
        return static_cast<std::size_t>(std::count_if(outcomes.begin(), outcomes.end(),
                                                      [](const auto& o) { return o.has_value(); }));
    }
    std::vector<std::optional<std::string>> outcomes_now() {
        std::lock_guard lock(mu);
        return outcomes;
    }

    rmm_testing::FakeNatsWs server;
    std::unique_ptr<rt::Runtime> runtime = make_runtime();
    rmm_base::log::ScopedCapture capture;
    std::optional<NatsClient> client;
    std::vector<std::string> subjects;  // in the order published
    std::mutex mu;
    std::vector<std::optional<std::string>> outcomes;  // error text, empty for success
};

// The PONG arrives: every publication of the batch succeeds, and none is sent a third time.
TEST_F(NatsClientResentBatch, IsSentAgainTogetherBehindOnePingAndSucceedsAtItsPong) {
    ASSERT_NO_FATAL_FAILURE(fail_the_write_and_wait_for_the_resend());
    server.set_holding_pongs(false);
    ASSERT_TRUE(nats_test::eventually([&] { return finished() == subjects.size(); }, 30s));
    const auto results = outcomes_now();
    for (std::size_t i = 0; i < results.size(); ++i)
        EXPECT_EQ(results[i], std::string()) << subjects[i];

    // The link carries on in the same session; what follows goes out after the batch.
    ASSERT_TRUE(runtime->block_on(client->publish_raw("a.after", bytes("after"))));
    ASSERT_TRUE(
        nats_test::eventually([&] { return pub_subjects(3).first.size() > subjects.size(); }));
    auto expected = subjects;
    expected.emplace_back("a.after");
    EXPECT_EQ(pub_subjects(3).first, expected);
    EXPECT_EQ(server.sessions(), 3);
    EXPECT_EQ(capture.with_event("nats.disconnected").size(), 2u);
}

// The link ends before the PONG: every publication of the batch fails "not delivered", though
// the server took them all, and none is sent a third time.
TEST_F(NatsClientResentBatch, FailsWholeWhenTheLinkEndsBeforeThePong) {
    ASSERT_NO_FATAL_FAILURE(fail_the_write_and_wait_for_the_resend());
    ASSERT_TRUE(
        nats_test::eventually([&] { return pub_subjects(3).first.size() == subjects.size(); }));
    server.drop_sessions();
    ASSERT_TRUE(nats_test::eventually([&] { return finished() == subjects.size(); }, 30s));
    const auto results = outcomes_now();
    for (std::size_t i = 0; i < results.size(); ++i) {
        ASSERT_TRUE(results[i]);
        EXPECT_TRUE(results[i]->starts_with(
            "nats publish failed: not delivered: the link ended twice before the server "
            "confirmed it ("))
            << subjects[i] << ": " << *results[i];
    }
    server.set_holding_pongs(false);  // later sessions answer at once
    std::size_t taken_in_3 = 0;
    for (const auto& p : server.publications()) taken_in_3 += p.connection == 3 ? 1 : 0;
    EXPECT_EQ(taken_in_3, subjects.size());

    // The link carries on: the next session carries only what is published now.
    ASSERT_TRUE(runtime->block_on(client->publish_raw("a.after", bytes("after"))));
    ASSERT_TRUE(nats_test::eventually([&] { return !pub_subjects(4).first.empty(); }));
    EXPECT_EQ(pub_subjects(4).first, std::vector<std::string>{"a.after"});
    EXPECT_EQ(server.sessions(), 4);
}

// A server that drops every session right after its handshake: each such session counts as a
// failed attempt, so the delay grows (0, 2, 4 … 2,048 ms, then about 4 s) instead of starting
// again at nothing, and the server sees a few connections a second at most, not hundreds.
TEST(NatsClient, ServerDroppingEverySessionAtOnceSeesABoundedRateOfConnections) {
    rmm_testing::FakeNatsWs server;
    auto runtime = make_runtime();
    rmm_base::log::ScopedCapture capture;
    auto connected =
        runtime->block_on(NatsClient::connect({server.url(), "t1", "a1", std::nullopt}));
    ASSERT_TRUE(connected) << connected.error().to_string();
    std::optional<NatsClient> client(std::move(*connected));
    ASSERT_EQ(server.sessions(), 1);

    server.set_drop_after_handshake(true);
    server.drop_sessions();
    std::this_thread::sleep_for(6s);
    const int in_window = server.sessions() - 1;
    // About thirteen in six seconds.
    EXPECT_GE(in_window, 3);
    EXPECT_LE(in_window, 30);

    // The server keeps its sessions again: the link comes back and carries on.
    server.set_drop_after_handshake(false);
    auto sent =
        runtime->block_on(rt::timeout(publish_result(*client, "a.after", bytes("after")), 30s));
    ASSERT_TRUE(sent) << "not sent within 30 s";
    EXPECT_TRUE(*sent) << sent->error().to_string();
    client.reset();
}
