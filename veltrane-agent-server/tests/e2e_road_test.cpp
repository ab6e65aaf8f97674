// The command road end to end: the real binary enrolls against the fake control plane, runs
// as a daemon in a private mount and network namespace, answers signed commands through
// nats-server, survives a killed server and a credential rotation (user JWTs that expire
// after 90 s), and stops cleanly on SIGTERM.
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <rmm_base/text.hpp>
#include <rmm_base/time.hpp>
#include <rmm_protocol/agent_event.hpp>
#include <rmm_testing/agent_world.hpp>
#include <rmm_testing/eventually.hpp>
#include <rmm_testing/net_ns.hpp>

#include <rmm_testing/command_table.hpp>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using rmm_testing::AgentWorld;

using rmm_testing::eventually;

// The subjects of the next events up to and including the first that ends with `last`
// (all of them when it never comes within `limit`). A read the peer's client fails before the
// limit, as it may while its own link comes back after the server's restart, is tried again.
// A `stop` that holds (asked at least once a second) ends the wait with what came so far.
std::vector<std::string> subjects_until(rmm_testing::HarnessPeer& peer, std::size_t sub,
                                        const std::string& last, std::chrono::milliseconds limit,
                                        const std::function<bool()>& stop = {}) {
    std::vector<std::string> seen;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline && !(stop && stop())) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        auto m = peer.next(sub, stop ? std::min<std::chrono::milliseconds>(left, 1s) : left);
        if (!m) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        seen.push_back(m->subject);
        if (m->subject.ends_with(last)) break;
    }
    return seen;
}

void drain(rmm_testing::HarnessPeer& peer, std::size_t sub) {
    while (peer.next(sub, 10ms)) {
    }
}

// The agent's connection on the monitoring page (open connections), or null.
nlohmann::json agent_connection(rmm_testing::NatsServer& server,
                                const std::string& state = "open") {
    const auto page = nlohmann::json::parse(server.monitor("/connz?subs=1&auth=1&state=" + state),
                                            nullptr, false);
    if (!page.is_object() || !page.contains("connections") || !page["connections"].is_array())
        return nullptr;
    for (const auto& c : page["connections"]) {
        if (c.value("name", "") == "agent-a1") return c;
    }
    return nullptr;
}

std::vector<std::string> relay_types(const rmm_testing::FakeRelayWs& relay) {
    std::vector<std::string> types;
    for (const auto& text : relay.text_frames()) {
        const auto j = nlohmann::json::parse(text, nullptr, false);
        if (j.is_object() && j.contains("type") && j["type"].is_string())
            types.push_back(j["type"]);
    }
    return types;
}

std::string file_text(const fs::path& p) {
    return rmm_testing::read_text(p);
}

TEST(CommandRoad, EnrollServeRestartRotateStop) {
    RMM_SKIP_WITHOUT_NAMESPACES();
    if (auto why = rmm_testing::enter_private_netns()) GTEST_FAIL() << *why;

    rmm_testing::AgentWorldOptions options;
    options.program = VAS_BINARY;
    options.user_jwt_lifetime = 90s;
    AgentWorld world(options);
    auto& peer = world.peer();
    auto& agent = world.agent();
    const std::size_t events = peer.subscribe(AgentWorld::subject("event.>"));
    const std::size_t replies = peer.subscribe(AgentWorld::subject("reply.>"));
    ASSERT_TRUE(world.start());
    auto logs = [&] {
        return "--- stdout\n" + agent.stdout_text() + "--- stderr\n" + agent.stderr_text();
    };

    // 1. Enrollment, then the daemon: ready, identity and store in the fixed directory.
    ASSERT_TRUE(world.notify().wait_for("READY=1", 120s)) << logs();
    EXPECT_NE(agent.stderr_text().find("Enrollment approved."), std::string::npos) << logs();
    const auto identity = nlohmann::json::parse(
        file_text(world.agent_path("/etc/opt/veltrane/agent-server/identity.json")), nullptr,
        false);
    ASSERT_TRUE(identity.is_object()) << logs();
    EXPECT_EQ(identity.value("agent_id", ""), "a1");
    EXPECT_EQ(identity.value("tenant_id", ""), "t1");
    EXPECT_EQ(identity.value("signing_key_id", ""), AgentWorld::kSigningKeyId);
    EXPECT_TRUE(fs::exists(world.agent_path("/etc/opt/veltrane/agent-server/credentials.enc")));

    // 2. The NATS link: announcement and the start-up heartbeats in order, the seed file
    // private, the subscription on the monitoring page, light and full on the websocket.
    ASSERT_TRUE(eventually(
        [&] {
            const auto out = agent.stdout_text();
            return out.find("daemon.nats.up") != std::string::npos ||
                   out.find("daemon.nats.bring_up_failed") != std::string::npos;
        },
        60s));
    ASSERT_EQ(agent.stdout_text().find("daemon.nats.bring_up_failed"), std::string::npos) << logs();
    // A heartbeat is given up after 10 s. The light and the full one collect little and are
    // always in the start-up order. On a busy machine the extended or the inventory one's
    // collection can take longer; then the agent says so, and only then is that tier missing
    // from the order (the next comes only with its period).
    const auto given_up = [&](const std::string& tier) {
        return agent.stdout_text().find(R"("event":"heartbeat.emit.timeout","tier":"heartbeat_)" +
                                        tier + "\"") != std::string::npos;
    };
    const std::string p = AgentWorld::subject("event.");
    auto seen = subjects_until(peer, events, "heartbeat.inventory", 90s,
                               [&] { return given_up("inventory"); });
    std::vector<std::string> want = {p + "agent_connected", p + "heartbeat.light",
                                     p + "heartbeat.full"};
    for (const std::string tier : {"extended", "inventory"}) {
        const bool came =
            std::find(seen.begin(), seen.end(), p + "heartbeat." + tier) != seen.end();
        // A missing one is excused only by the agent's record, which may reach its log a
        // little after the next tier's event reached the peer.
        if (came || !eventually([&] { return given_up(tier); }, 10s))
            want.push_back(p + "heartbeat." + tier);
    }
    std::vector<std::string> heads;
    for (const auto& s : seen) {
        if (s == p + "agent_connected" || s.starts_with(p + "heartbeat.")) heads.push_back(s);
    }
    heads.resize(std::min(heads.size(), want.size()));
    EXPECT_EQ(heads, want) << logs();

    struct stat st {};
    ASSERT_EQ(::stat(world.agent_path("/var/opt/veltrane/agent-server/nats.creds").c_str(), &st), 0)
        << logs();
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    ASSERT_FALSE(world.issued_jwts().empty());
    EXPECT_NE(file_text(world.agent_path("/var/opt/veltrane/agent-server/nats.creds"))
                  .find(world.issued_jwts()[0]),
              std::string::npos);  // until the first refresh, 60 s on

    const auto conn = agent_connection(world.nats());
    ASSERT_TRUE(conn.is_object()) << world.nats().monitor("/connz?subs=1");
    const auto subs = conn.value("subscriptions_list", nlohmann::json::array());
    EXPECT_NE(std::find(subs.begin(), subs.end(), "tenant.t1.agent.a1.cmd.>"), subs.end())
        << conn.dump();

    ASSERT_TRUE(world.relay().wait_until(
        [&] {
            const auto t = relay_types(world.relay());
            const auto light = std::find(t.begin(), t.end(), "heartbeat_light");
            return light != t.end() && std::find(light, t.end(), "heartbeat_full") != t.end();
        },
        30s))
        << logs();

    // 3. The admission and reply table against the running daemon.
    const rmm_testing::CommandTable table(peer, replies, world.signing_key());
    table.wait_answering();
    table.run("road-");
    EXPECT_EQ(file_text(world.agent_path("/etc/opt/veltrane/agent-server/nats-relay-url.txt")),
              "wss://relay.test.invalid/nats");

    // 4. The server is killed and comes back on the same ports: the link returns, heartbeats
    // resume and commands are answered again.
    drain(peer, events);
    world.nats().kill();
    world.nats().start();
    table.wait_answering(400);
    table.expect_marker_answered("after-restart");
    const auto resumed = subjects_until(peer, events, "heartbeat.light", 60s);
    ASSERT_FALSE(resumed.empty()) << logs();
    EXPECT_EQ(resumed.back(), p + "heartbeat.light") << logs();

    // 5. Rotation: the refresher fetches new credentials before the first JWT expires; the
    // server then expels the connection of the expired one and the agent comes back with
    // the new seed file.
    ASSERT_TRUE(eventually([&] { return world.issued_jwts().size() >= 2; }, 120s)) << logs();
    const std::string second = world.issued_jwts()[1];
    EXPECT_TRUE(eventually(
        [&] {
            return file_text(world.agent_path("/var/opt/veltrane/agent-server/nats.creds"))
                       .find(second) != std::string::npos;
        },
        10s));
    const auto first = world.issued_jwts()[0];
    ASSERT_TRUE(eventually(
        [&] {
            const auto closed = nlohmann::json::parse(
                world.nats().monitor("/connz?state=closed&auth=1"), nullptr, false);
            if (!closed.is_object() || !closed.contains("connections")) return false;
            for (const auto& c : closed["connections"]) {
                if (c.value("name", "") == "agent-a1" &&
                    c.value("reason", "") == "Authentication Expired")
                    return true;
            }
            return false;
        },
        // Each JWT lives 90 s; on a slow machine the restart above may already have moved the
        // link to the second one, which then expires in turn.
        180s))
        << world.nats().monitor("/connz?state=closed&auth=1") << logs();
    table.wait_answering(400);
    table.expect_marker_answered("after-rotation");
    const auto renewed = agent_connection(world.nats());
    ASSERT_TRUE(renewed.is_object());
    const auto issued = world.issued_jwts();
    EXPECT_NE(renewed.value("jwt", ""), first);
    EXPECT_NE(std::find(issued.begin() + 1, issued.end(), renewed.value("jwt", "")), issued.end())
        << renewed.dump();

    // 6. SIGTERM: the websocket is closed with a close frame, STOPPING=1, exit 0.
    ASSERT_TRUE(agent.wait_for_signal_caught(SIGTERM, 30s));
    ASSERT_TRUE(agent.signal(SIGTERM));
    const auto status = agent.wait_for_exit(60s);
    ASSERT_TRUE(status) << logs();
    EXPECT_EQ(*status, 0) << logs();
    EXPECT_TRUE(world.notify().wait_for("STOPPING=1", 5s));
    const auto frames = world.relay().frames();
    EXPECT_TRUE(std::any_of(frames.begin(), frames.end(), [](const auto& f) {
        return f.kind == rmm_testing::RelayFrame::Kind::Close;
    })) << logs();
    EXPECT_EQ(agent.stderr_text().find("Error"), std::string::npos) << logs();
}

// Agent and tenant ids with ':', '+', '=' and '@' (which a control plane may hand out): the
// real binary enrolls with them, the daemon starts with its identity, puts them
// percent-encoded into its HTTP paths, brings the link up on subjects made of them, and
// answers a command sent there.
TEST(CommandRoad, IdsWithColonsPlusesEqualsAndAtsEnrollStartAndAnswer) {
    RMM_SKIP_WITHOUT_NAMESPACES();
    if (auto why = rmm_testing::enter_private_netns()) GTEST_FAIL() << *why;

    const std::string agent_id = "agent:1+x=@y";
    const std::string tenant_id = "t:+=@";
    const std::string encoded = "agent%3A1%2Bx%3D%40y";
    const std::string prefix = "tenant." + tenant_id + ".agent." + agent_id + ".";

    rmm_testing::AgentWorldOptions options;
    options.program = VAS_BINARY;
    AgentWorld world(options);
    auto& cp = world.control_plane();
    const std::string public_key = rmm_base::text::base64_encode(
        std::string_view(reinterpret_cast<const char*>(world.signing_key().public_key.data()),
                         world.signing_key().public_key.size()));
    const nlohmann::json approved = {{"status", "APPROVED"},
                                     {"agentId", agent_id},
                                     {"credentialId", "cred-world"},
                                     {"accessToken", "world-access-token"},
                                     {"tenantId", tenant_id},
                                     {"signingPublicKey", public_key},
                                     {"signingKeyId", AgentWorld::kSigningKeyId}};
    // Same route as the world's own; the later one answers.
    cp.respond("GET", "/api/v2/remote/enrollments/register/world-1/status",
               rmm_testing::FakeResponse::json(200, approved.dump()));
    // The link's credentials, at the encoded path only: the harness's own user.
    const std::string creds = file_text(world.dir() / "harness.creds");
    const auto between = [&](const std::string& begin) {
        const auto from = creds.find(begin) + begin.size();
        return creds.substr(from, creds.find('\n', from) - from);
    };
    const nlohmann::json issued = {
        {"jwt", between("-----BEGIN NATS USER JWT-----\n")},
        {"seed", between("-----BEGIN USER NKEY SEED-----\n")},
        {"expiresAt", rmm_base::time::format_rfc3339(rmm_base::time::now() + 24h, 0)},
        {"subjectSchemes", {prefix + ">"}}};
    cp.respond("POST", "/api/v2/remote/agents/" + encoded + "/nats-creds",
               rmm_testing::FakeResponse::json(200, issued.dump()));

    auto& peer = world.peer();
    auto& agent = world.agent();
    const std::size_t events = peer.subscribe(prefix + "event.>");
    const std::size_t replies = peer.subscribe(prefix + "reply.>");
    ASSERT_TRUE(world.start());
    auto logs = [&] {
        return "--- stdout\n" + agent.stdout_text() + "--- stderr\n" + agent.stderr_text();
    };
    ASSERT_TRUE(world.notify().wait_for("READY=1", 120s)) << logs();
    const auto identity = nlohmann::json::parse(
        file_text(world.agent_path("/etc/opt/veltrane/agent-server/identity.json")), nullptr,
        false);
    ASSERT_TRUE(identity.is_object()) << logs();
    EXPECT_EQ(identity.value("agent_id", ""), agent_id);
    EXPECT_EQ(identity.value("tenant_id", ""), tenant_id);
    ASSERT_TRUE(agent.wait_for_stdout("daemon.nats.up", 60s)) << logs();
    const auto out = agent.stdout_text();
    EXPECT_EQ(out.find("daemon.nats.skipped"), std::string::npos) << logs();
    EXPECT_NE(out.find("daemon.script_executor_spawned"), std::string::npos) << logs();
    EXPECT_NE(out.find("daemon.synthetic_spawned"), std::string::npos) << logs();

    // Events on the ids' subjects; a signed command there is answered there.
    const auto seen = subjects_until(peer, events, "heartbeat.light", 60s);
    ASSERT_FALSE(seen.empty()) << logs();
    EXPECT_EQ(seen.back(), prefix + "event.heartbeat.light") << logs();
    const rmm_testing::CommandTable table(peer, replies, world.signing_key());
    auto envelope = rmm_testing::command_envelope("", "ids-1", rmm_protocol::PollScriptsCommand{});
    envelope.tenant_id = tenant_id;
    envelope.agent_id = agent_id;
    std::optional<rmm_testing::PeerMessage> reply;
    for (int i = 0; i < 50 && !reply; ++i) {
        peer.publish(prefix + "cmd.x", table.signed_bytes(envelope, rmm_testing::Sign::Key));
        reply = peer.next(replies, 1s);
    }
    ASSERT_TRUE(reply) << logs();
    EXPECT_TRUE(reply->subject.starts_with(prefix + "reply.")) << reply->subject;

    // The HTTP paths carry the agent id as one encoded segment.
    const std::string agents = "/api/v2/remote/agents/" + encoded + "/";
    EXPECT_TRUE(eventually(
        [&] {
            return cp.count("GET", agents + "scripts/pending") > 0 &&
                   cp.count("GET", agents + "synthetic-checks") > 0;
        },
        60s))
        << logs();
}

}  // namespace
