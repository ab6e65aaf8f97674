// The daemon's NATS link behind a front that announces a larger payload limit than the
// nats-server behind it takes (64 MiB against the server's 1 MiB), as a proxy may: a log line
// too large for the server becomes a publication the server refuses, dropping the link. It
// fails to the tail after two sessions, and signed commands are answered again within
// seconds.
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include <rmm_protocol/commands.hpp>
#include <rmm_testing/agent_world.hpp>
#include <rmm_testing/command_table.hpp>
#include <rmm_testing/fake_nats_ws.hpp>
#include <rmm_testing/mount_ns.hpp>
#include <rmm_testing/net_ns.hpp>

namespace {

namespace rp = rmm_protocol;
using namespace std::chrono_literals;
using rmm_testing::AgentWorld;

std::size_t count_of(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

TEST(NatsLink, RefusedPublicationFailsAfterTwoSessionsAndCommandsAreAnsweredAgain) {
    RMM_SKIP_WITHOUT_NAMESPACES();
    if (auto why = rmm_testing::enter_private_netns()) GTEST_FAIL() << *why;
    rmm_testing::NatsWsFront front("67108864");
    rmm_testing::AgentWorldOptions options;
    options.program = VAS_BINARY;
    options.nats_front = [&front](rmm_testing::NatsServer& server) {
        front.set_upstream(server.ws_port());
        return front.url();
    };
    AgentWorld world(options);
    auto& peer = world.peer();
    const std::size_t replies = peer.subscribe(AgentWorld::subject("reply.>"));
    ASSERT_TRUE(world.start());
    auto& agent = world.agent();
    auto logs = [&] {
        return "--- stdout\n" + agent.stdout_text() + "--- stderr\n" + agent.stderr_text();
    };
    ASSERT_TRUE(world.notify().wait_for("READY=1", 120s)) << logs();
    rmm_testing::CommandTable table(peer, replies, world.signing_key());
    table.wait_answering();
    ASSERT_EQ(front.sessions(), 1);

    auto staged = world.run_in_agent("echo 'before the long line' > /var/log/syslog");
    ASSERT_EQ(staged.exit_code, 0) << staged.output;
    rp::JournalTailStartCommand start;
    start.follow_id = "long-line";
    start.source_kind = 2;
    start.source_ref = "syslog";
    const auto env = rmm_testing::command_envelope("id-tail", "tail", start);
    peer.publish(rmm_testing::command_subject(), table.signed_bytes(env, rmm_testing::Sign::Key));
    std::optional<rp::CommandReply> started;
    for (int i = 0; i < 12 && !started; ++i) {
        auto m = peer.next(replies, 5s);
        if (!m) continue;
        auto reply = rmm_testing::decode_reply(m->data);
        if (reply.correlation_id == "tail") started = reply;
    }
    ASSERT_TRUE(started) << logs();
    ASSERT_EQ(started->status, 3) << started->error_code << " " << started->error_message;

    // A 4 MiB line: one event under the announced limit, four times what the server takes.
    auto written = world.run_in_agent(
        "head -c 4194304 /dev/zero | tr '\\0' x >> /var/log/syslog && echo >> /var/log/syslog");
    ASSERT_EQ(written.exit_code, 0) << written.output;
    ASSERT_TRUE(agent.wait_for_stdout("not delivered: the link ended twice", 120s)) << logs();
    const auto failed_at = std::chrono::steady_clock::now();

    // Signed commands are answered again (a marker every 300 ms, up to a minute).
    table.wait_answering(200);
    EXPECT_LT(std::chrono::steady_clock::now() - failed_at, 60s);
    const std::string out = agent.stdout_text();
    EXPECT_NE(out.find("journal_tail.publish_err"), std::string::npos);
    // The session that carried it first, the one it was sent again in, and the one that
    // carries on.
    EXPECT_EQ(front.sessions(), 3);
    EXPECT_EQ(count_of(out, "\"nats.disconnected\""), 2u) << logs();
}

}  // namespace
