// The real daemon, sent the largest messages its command websocket lets through (16 MiB, in
// frames under 4 MiB each), goes on answering signed NATS commands within seconds, and its
// peak resident memory stays bounded.
#include <algorithm>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include <rmm_testing/agent_world.hpp>
#include <rmm_testing/command_table.hpp>
#include <rmm_testing/net_ns.hpp>
#include <rmm_testing/processes.hpp>

namespace {

using namespace std::chrono_literals;
using rmm_testing::AgentWorld;

constexpr std::size_t kMiB = 1024 * 1024;

// A field of /proc/<pid>/status in KiB ("VmHWM", "VmRSS"), when the process is there.
std::optional<std::size_t> status_kib(pid_t pid, const std::string& name) {
    std::istringstream in(
        rmm_testing::read_proc_file("/proc/" + std::to_string(pid) + "/status").value_or(""));
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(name + ":", 0) == 0) return std::stoul(line.substr(name.size() + 1));
    return std::nullopt;
}

std::size_t count_of(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

// {"type":…,"payload":[item,item,…]} of `bytes` at most.
std::string message_of(const std::string& type, const std::string& item, std::size_t bytes) {
    std::string s = R"({"type":")" + type + R"(","payload":[)";
    s.reserve(bytes);
    bool first = true;
    while (s.size() + item.size() + 3 <= bytes) {
        if (!first) s += ',';
        s += item;
        first = false;
    }
    return s + "]}";
}

TEST(CommandWebsocketLoad, SixteenMebibyteMessagesLeaveCommandsAnsweredAndMemoryBounded) {
    RMM_SKIP_WITHOUT_NAMESPACES();
    if (auto why = rmm_testing::enter_private_netns()) GTEST_FAIL() << *why;
    rmm_testing::AgentWorldOptions options;
    options.program = VAS_BINARY;
    options.log_filter = "info";
    AgentWorld world(options);
    auto& peer = world.peer();
    auto& agent = world.agent();
    auto& relay = world.relay();
    const std::size_t replies = peer.subscribe(AgentWorld::subject("reply.>"));
    ASSERT_TRUE(world.start());
    auto logs = [&] {
        const std::string out = agent.stdout_text();
        return "--- stdout (end)\n" + out.substr(out.size() > 6000 ? out.size() - 6000 : 0) +
               "--- stderr\n" + agent.stderr_text() +
               "--- exited: " + (agent.has_exited() ? "yes" : "no");
    };
    ASSERT_TRUE(world.notify().wait_for("READY=1", 120s)) << logs();
    ASSERT_TRUE(relay.wait_until([&] { return relay.open_sessions() >= 1; }, 60s)) << logs();
    const rmm_testing::CommandTable table(peer, replies, world.signing_key());
    table.wait_answering();
    const auto before = status_kib(agent.pid(), "VmHWM");
    ASSERT_TRUE(before);

    struct Case {
        std::string name;
        std::string message;
        bool refused;  // over the bound on values: a malformed frame
    };
    const std::string long_string = "\"" + std::string(16 * kMiB - 64, 'a') + "\"";
    // Each twice: the heap a frame used must serve the next one, whichever thread reads it.
    const Case cases[] = {
        {"empty objects", message_of("x", "{}", 16 * kMiB), true},
        {"empty strings", message_of("heartbeat_response", R"("")", 16 * kMiB), true},
        {"one long string", message_of("heartbeat_response", long_string, 16 * kMiB), false},
        {"empty objects again", message_of("x", "{}", 16 * kMiB), true},
        {"empty strings again", message_of("heartbeat_response", R"("")", 16 * kMiB), true},
        {"one long string again", message_of("heartbeat_response", long_string, 16 * kMiB), false},
    };
    std::map<std::string, std::size_t> seen;  // records expected so far, by what they hold
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_GT(c.message.size(), 16 * kMiB - 128);
        ASSERT_LE(c.message.size(), 16 * kMiB);
        ASSERT_TRUE(relay.send_text_frames(c.message, {4 * kMiB - 1}));
        // A signed command right behind it is answered within seconds.
        std::string cid = "after-" + c.name;
        std::replace(cid.begin(), cid.end(), ' ', '-');
        peer.publish(rmm_testing::command_subject(), table.marker(cid));
        auto reply = peer.next(replies, 60s);
        ASSERT_TRUE(reply.has_value()) << logs();
        EXPECT_EQ(rmm_testing::decode_reply(reply->data).correlation_id, cid);
        // The message was read, and judged as it should be (a refusal is logged; a frame
        // read is logged with its length).
        const std::string needle = c.refused ? std::string("commandws.reader.json_decode")
                                             : R"("bytes":)" + std::to_string(c.message.size());
        const std::size_t want = ++seen[needle];
        EXPECT_TRUE(
            relay.wait_until([&] { return count_of(agent.stdout_text(), needle) >= want; }, 60s))
            << logs();
        std::cout << c.name << ": VmHWM " << status_kib(agent.pid(), "VmHWM").value_or(0) / 1024
                  << " MiB, VmRSS " << status_kib(agent.pid(), "VmRSS").value_or(0) / 1024
                  << " MiB\n";
    }
    // The connection lived through all of it.
    EXPECT_EQ(relay.sessions(), 1u);
    const auto peak = status_kib(agent.pid(), "VmHWM");
    ASSERT_TRUE(peak);
    std::cout << "VmHWM before: " << *before / 1024 << " MiB, after: " << *peak / 1024 << " MiB\n";
    RecordProperty("vmhwm_before_kib", std::to_string(*before));
    RecordProperty("vmhwm_after_kib", std::to_string(*peak));
    EXPECT_LT(*peak, 150u * 1000u);  // 150 MB
    EXPECT_FALSE(agent.has_exited());
}

}  // namespace
