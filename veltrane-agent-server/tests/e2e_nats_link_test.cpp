// The daemon's NATS link behind a front that announces a larger payload limit than the
// nats-server behind it takes (64 MiB against the server's 1 MiB), as a proxy may: a log line
// too large for the server becomes a publication the server refuses, dropping the link.
// A publication counts as sent once it is written; the server refuses it as soon as it has
// read its PUB line, so what becomes of it depends on whether the agent's write of it had
// completed by then. The front decides that, one way in each test: a write that cannot
// complete is sent again in the next session and fails to the tail after two sessions; a
// write that completed is delivered as far as the agent can tell and never sent again.
// Either way signed commands are answered again within seconds.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <variant>

#include <gtest/gtest.h>

#include <rmm_protocol/agent_event.hpp>
#include <rmm_protocol/codec.hpp>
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
using rmm_testing::NatsWsFront;

constexpr std::size_t kMiB = 1024 * 1024;

std::size_t count_of(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

// The most a TCP socket's send buffer grows to in this network namespace when its program
// sets none, as the agent's does not (the last figure of net.ipv4.tcp_wmem).
std::optional<std::size_t> send_buffer_max() {
    std::ifstream in("/proc/sys/net/ipv4/tcp_wmem");
    std::size_t least = 0;
    std::size_t initial = 0;
    std::size_t most = 0;
    if (!(in >> least >> initial >> most)) return std::nullopt;
    return most;
}

class NatsLink : public ::testing::Test {
  protected:
    // The agent behind the front, answering commands, with a tail of /var/log/syslog started
    // (follow id "long-line").
    void start(NatsWsFront::Oversized oversized) {
        if (auto why = rmm_testing::enter_private_netns()) GTEST_FAIL() << *why;
        oversized_ = oversized;
        front_.emplace("67108864", oversized);
        rmm_testing::AgentWorldOptions options;
        options.program = VAS_BINARY;
        options.nats_front = [this](rmm_testing::NatsServer& server) {
            front_->set_upstream(server.ws_port());
            return front_->url();
        };
        world_.emplace(options);
        auto& peer = world_->peer();
        replies_ = peer.subscribe(AgentWorld::subject("reply.>"));
        lines_ = peer.subscribe(AgentWorld::subject("event.journal_line.long-line"));
        ASSERT_TRUE(world_->start());
        ASSERT_TRUE(world_->notify().wait_for("READY=1", 120s)) << logs();
        table_.emplace(peer, replies_, world_->signing_key());
        table_->wait_answering();
        ASSERT_EQ(front_->sessions(), 1);

        auto staged = world_->run_in_agent("echo 'before the long line' > /var/log/syslog");
        ASSERT_EQ(staged.exit_code, 0) << staged.output;
        rp::JournalTailStartCommand tail;
        tail.follow_id = "long-line";
        tail.source_kind = 2;
        tail.source_ref = "syslog";
        const auto env = rmm_testing::command_envelope("id-tail", "tail", tail);
        peer.publish(rmm_testing::command_subject(),
                     table_->signed_bytes(env, rmm_testing::Sign::Key));
        std::optional<rp::CommandReply> started;
        for (int i = 0; i < 12 && !started; ++i) {
            auto m = peer.next(replies_, 5s);
            if (!m) continue;
            auto reply = rmm_testing::decode_reply(m->data);
            if (reply.correlation_id == "tail") started = reply;
        }
        ASSERT_TRUE(started) << logs();
        ASSERT_EQ(started->status, 3) << started->error_code << " " << started->error_message;
    }

    // Appends a line of `bytes` bytes and its newline to the tailed file.
    void write_line(std::size_t bytes) {
        auto written = world_->run_in_agent("head -c " + std::to_string(bytes) +
                                            " /dev/zero | tr '\\0' x >> /var/log/syslog && echo "
                                            ">> /var/log/syslog");
        ASSERT_EQ(written.exit_code, 0) << written.output;
    }

    // Whether the tail's event with this message reaches the peer.
    bool line_arrives(const std::string& message) {
        for (int i = 0; i < 12; ++i) {
            auto m = world_->peer().next(lines_, 5s);
            if (!m) continue;
            auto ev = rp::codec::decode<rp::AgentEvent>(rp::ByteSpan(
                reinterpret_cast<const std::uint8_t*>(m->data.data()), m->data.size()));
            if (!ev || !ev->event) continue;
            const auto* line = std::get_if<rp::JournalLineEvent>(&*ev->event);
            if (line != nullptr && line->message == message) return true;
        }
        return false;
    }

    rmm_testing::MountNsProcess& agent() { return world_->agent(); }
    std::string logs() {
        return "--- stdout\n" + agent().stdout_text() + "--- stderr\n" + agent().stderr_text();
    }

    // What became of the long line, for the test's output: the front's record of it and the
    // agent's records of the link and of the tail's failures.
    void print_record() {
        std::ostringstream text;
        for (const auto& p : front_->oversized()) {
            text << "front: session " << p.session << ": PUB of " << p.payload
                 << " bytes, over the server's " << p.server_limit << "; ";
            if (oversized_ == NatsWsFront::Oversized::HoldClient)
                text << p.unread << " bytes of its frame unread when the front stopped reading\n";
            else
                text << "read whole before any of it was passed on\n";
        }
        std::istringstream out(agent().stdout_text());
        for (std::string line; std::getline(out, line);)
            if (line.find("\"nats.connected\"") != std::string::npos ||
                line.find("\"nats.disconnected\"") != std::string::npos ||
                line.find("\"nats.reconnected\"") != std::string::npos ||
                line.find("journal_tail.publish_err") != std::string::npos)
                text << "agent: " << line.substr(0, 400) << "\n";
        std::cout << text.str();
    }

    NatsWsFront::Oversized oversized_ = NatsWsFront::Oversized::Relay;
    std::optional<NatsWsFront> front_;
    std::optional<AgentWorld> world_;
    std::optional<rmm_testing::CommandTable> table_;
    std::size_t replies_ = 0;
    std::size_t lines_ = 0;
};

// The front passes on the PUB line and then reads nothing more from the agent until the server
// has refused it and closed: the rest of the message, larger than the agent's send buffer and
// the front's small receive buffer together, cannot be written, and the write fails as the
// link ends. The publication goes out again in the next session, is refused again there, and
// fails to the tail.
TEST_F(NatsLink, RefusedPublicationFailsAfterTwoSessionsAndCommandsAreAnsweredAgain) {
    RMM_SKIP_WITHOUT_NAMESPACES();
    const auto send_buffer = send_buffer_max();
    ASSERT_TRUE(send_buffer);
    // One event under the announced limit, at least four times what the server takes, and
    // twice the largest send buffer.
    const std::size_t line = std::max(4 * kMiB, 2 * *send_buffer);
    ASSERT_LT(line, 60 * kMiB) << "send buffers too large for the announced limit";
    start(NatsWsFront::Oversized::HoldClient);
    if (HasFatalFailure()) return;

    write_line(line);
    ASSERT_TRUE(agent().wait_for_stdout("not delivered: the link ended twice", 120s)) << logs();
    const auto failed_at = std::chrono::steady_clock::now();

    // Signed commands are answered again (a marker every 300 ms, up to a minute).
    table_->wait_answering(200);
    EXPECT_LT(std::chrono::steady_clock::now() - failed_at, 60s);
    print_record();
    const std::string out = agent().stdout_text();
    EXPECT_NE(out.find("journal_tail.publish_err"), std::string::npos);
    // The session whose write of it failed, the one it was sent again in, and the one that
    // carries on.
    EXPECT_EQ(front_->sessions(), 3);
    EXPECT_EQ(count_of(out, "\"nats.disconnected\""), 2u) << logs();
    // Each time, more of its message was left unread than the agent's send buffer (and the
    // front's receive buffer) hold: the agent's write had not completed.
    const auto seen = front_->oversized();
    ASSERT_EQ(seen.size(), 2u);
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(seen[i].session, i + 1);
        EXPECT_GT(seen[i].payload, line);
        EXPECT_GT(seen[i].unread, *send_buffer + kMiB);
    }
}

// The front reads the whole message before it passes on the PUB line: the agent's write of it
// has completed before the server refuses it. Written, the publication is delivered as far as
// the agent can tell and is not sent again; the link comes back, commands are answered, and a
// later line of the tail goes out.
TEST_F(NatsLink, RefusedPublicationWrittenWholeCountsAsSentAndTheLinkCarriesOn) {
    RMM_SKIP_WITHOUT_NAMESPACES();
    start(NatsWsFront::Oversized::TakeWhole);
    if (HasFatalFailure()) return;

    // One event under the announced limit, four times what the server takes.
    write_line(4 * kMiB);
    ASSERT_TRUE(agent().wait_for_stdout("\"nats.reconnected\"", 120s)) << logs();
    const auto back_at = std::chrono::steady_clock::now();

    table_->wait_answering(200);
    EXPECT_LT(std::chrono::steady_clock::now() - back_at, 60s);
    // The tail publishes one line at a time: this one goes out once the long one's publish
    // has returned.
    auto after = world_->run_in_agent("echo 'after the long line' >> /var/log/syslog");
    ASSERT_EQ(after.exit_code, 0) << after.output;
    EXPECT_TRUE(line_arrives("after the long line")) << logs();
    print_record();
    const std::string out = agent().stdout_text();
    EXPECT_EQ(out.find("journal_tail.publish_err"), std::string::npos) << logs();
    EXPECT_EQ(front_->sessions(), 2);
    EXPECT_EQ(count_of(out, "\"nats.disconnected\""), 1u) << logs();
    // Read by the front once, whole; never sent again.
    const auto seen = front_->oversized();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].session, 1);
    EXPECT_GT(seen[0].payload, 4 * kMiB);
}

}  // namespace
