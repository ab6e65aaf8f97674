// A terminal end to end through the real daemon: signed open, typed input, output events,
// resize, a rate-limited input, close and the exit event over a real nats-server, and the
// recording left in the agent's namespace. The control group lies in a stand-in slice (a
// tmpfs over /sys/fs/cgroup with the session's scope staged); root's home is a fresh tmpfs
// (the world's; the checkout and the build stay reachable when they lie under it).
#include <chrono>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include <rmm_base/sandbox/policy.hpp>
#include <rmm_protocol/agent_event.hpp>
#include <rmm_protocol/codec.hpp>
#include <rmm_testing/agent_world.hpp>
#include <rmm_testing/command_table.hpp>
#include <rmm_testing/eventually.hpp>
#include <rmm_testing/net_ns.hpp>

namespace {

namespace rp = rmm_protocol;
using namespace std::chrono_literals;
using rmm_testing::AgentWorld;

constexpr const char* kSession = "7d2e4f60-1b2c-4d3e-8f90-a1b2c3d4e5f6";

TEST(TerminalE2E, SignedSessionStreamsOutputAndLeavesItsRecording) {
    RMM_SKIP_WITHOUT_NAMESPACES();
    if (auto why = rmm_testing::enter_private_netns()) GTEST_FAIL() << *why;

    rmm_testing::AgentWorldOptions options;
    options.program = VAS_BINARY;
    // Root's home is a fresh tmpfs of the world's (a checkout kept under it stays reachable).
    options.setup = {"mount -t tmpfs -o mode=0755 tmpfs /sys/fs/cgroup"};
    AgentWorld world(options);
    world.stage_file("/etc/opt/veltrane/agent-server/policy.yaml",
                     rmm_base::sandbox::policy::builtin_policy_yaml(), 0600);
    const std::string scope =
        std::string("/sys/fs/cgroup/veltrane-terminals.slice/execution-terminal-") + kSession +
        ".scope/";
    for (const char* f : {"memory.max", "cpu.max", "pids.max", "cgroup.procs"})
        world.stage_file(scope + f, "");

    auto& peer = world.peer();
    auto& agent = world.agent();
    const std::size_t replies = peer.subscribe(AgentWorld::subject("reply.>"));
    const std::size_t events = peer.subscribe(AgentWorld::subject("event.terminal.>"));
    ASSERT_TRUE(world.start());
    auto logs = [&] {
        return "--- stdout\n" + agent.stdout_text() + "--- stderr\n" + agent.stderr_text();
    };
    ASSERT_TRUE(world.notify().wait_for("READY=1", 120s)) << logs();
    const rmm_testing::CommandTable table(peer, replies, world.signing_key());
    table.wait_answering();

    int n = 0;
    auto send = [&](rp::command_envelope::Command cmd) {
        const std::string cid = "term-" + std::to_string(++n);
        peer.publish(rmm_testing::command_subject("term"),
                     table.signed_bytes(rmm_testing::command_envelope(cid, cid, std::move(cmd)),
                                        rmm_testing::Sign::Key));
        auto reply = peer.next(replies, 20s);
        EXPECT_TRUE(reply) << cid << logs();
        if (!reply) return rp::CommandReply{};
        auto decoded = rmm_testing::decode_reply(reply->data);
        EXPECT_EQ(decoded.correlation_id, cid);
        return decoded;
    };
    std::string output;
    std::vector<rp::TerminalExitEvent> exits;
    auto drain_events = [&](std::chrono::milliseconds wait) {
        while (auto msg = peer.next(events, wait)) {
            auto e = rp::codec::decode<rp::AgentEvent>(rp::ByteSpan(
                reinterpret_cast<const std::uint8_t*>(msg->data.data()), msg->data.size()));
            if (!e || !e->event) continue;
            if (const auto* o = std::get_if<rp::TerminalOutputEvent>(&*e->event)) {
                EXPECT_EQ(msg->subject, AgentWorld::subject("event.terminal.output"));
                EXPECT_EQ(o->session_id, kSession);
                output += o->data;
            } else if (const auto* x = std::get_if<rp::TerminalExitEvent>(&*e->event)) {
                EXPECT_EQ(msg->subject, AgentWorld::subject("event.terminal.exit"));
                exits.push_back(*x);
            }
            wait = 200ms;
        }
    };
    const auto completed = static_cast<int>(rp::ReplyStatus::Completed);

    rp::OpenTerminalCommand open;
    open.session_id = kSession;
    open.cols = 80;
    open.rows = 24;
    auto opened = send(open);
    ASSERT_EQ(opened.status, completed)
        << opened.error_code << " " << opened.error_message << logs();
    EXPECT_TRUE(opened.result_json.empty());
    EXPECT_EQ(send(rp::TerminalResizeCommand{kSession, 100, 50}).status, completed);
    EXPECT_EQ(send(rp::TerminalInputCommand{kSession, "echo hi-$((6*7)) $(stty size)\n"}).status,
              completed);
    ASSERT_TRUE(rmm_testing::eventually(
        [&] {
            drain_events(100ms);
            return output.find("hi-42 50 100") != std::string::npos;
        },
        30s))
        << output << logs();

    // Input over the rate limit is dropped, logged, and answered as completed.
    const auto limited = send(rp::TerminalInputCommand{kSession, std::string(40000, 'x')});
    EXPECT_EQ(limited.status, completed);
    EXPECT_TRUE(limited.error_code.empty()) << limited.error_code;
    EXPECT_TRUE(limited.result_json.empty());
    EXPECT_TRUE(rmm_testing::eventually(
        [&] { return agent.stdout_text().find("pty.input.rate_limited") != std::string::npos; },
        5s));

    EXPECT_EQ(send(rp::TerminalCloseCommand{kSession, "done"}).status, completed);
    ASSERT_TRUE(rmm_testing::eventually(
        [&] {
            drain_events(100ms);
            return !exits.empty();
        },
        20s))
        << logs();
    drain_events(500ms);
    ASSERT_EQ(exits.size(), 1u);
    EXPECT_EQ(exits[0].session_id, kSession);
    EXPECT_EQ(exits[0].reason, "normal");
    const auto gone = send(rp::TerminalInputCommand{kSession, "x"});
    EXPECT_EQ(gone.error_code, "TERMINAL_INPUT_FAILED");
    EXPECT_EQ(gone.error_message, std::string("pty error: session not found: ") + kSession);

    // The recording, read through the agent's namespace.
    const auto path = agent.root_path(
        std::string("/var/opt/veltrane/agent-server/transcripts/terminals/") + kSession + ".cast");
    const std::string text = rmm_testing::read_text(path);
    EXPECT_EQ(text.rfind("{\"version\":2,\"width\":80,\"height\":24,\"timestamp\":", 0), 0u)
        << text;
    EXPECT_NE(text.find("\"env\":{\"SHELL\":\"/bin/bash\",\"TERM\":\"xterm-256color\"}}\n"),
              std::string::npos);
    EXPECT_NE(text.find(",\"r\",\"100x50\"]\n"), std::string::npos) << text;
    EXPECT_NE(text.find("hi-42 50 100"), std::string::npos) << text;
    EXPECT_EQ(text.find("xxxxxxxx"), std::string::npos);
    namespace fs = std::filesystem;
    EXPECT_EQ(fs::status(path).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(fs::status(path.parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_NE(agent.stdout_text().find("pty.manager.open"), std::string::npos);
}

}  // namespace
