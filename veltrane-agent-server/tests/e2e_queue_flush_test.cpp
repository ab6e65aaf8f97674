// The queue flusher in the real daemon: three alert rows wait in the SQLite queue; the fake
// command websocket answers their "telemetry.batch" requests with a malformed reply (an "ok"
// that is not a boolean) for a while, then with {"ok":true}. The malformed passes change no
// row (no rejection counted, nothing dead-lettered); the first accepted pass delivers every
// row, unchanged, and acknowledges them all.
#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <rmm_base/text.hpp>
#include <rmm_testing/agent_world.hpp>
#include <rmm_testing/eventually.hpp>
#include <rmm_testing/net_ns.hpp>

namespace {

using namespace std::chrono_literals;
using rmm_testing::AgentWorld;
using rmm_testing::eventually;

constexpr const char* kQueue = "/var/opt/veltrane/agent-server/cache/telemetry.db";

// The rows of the queue file as "id|retry_count|waiting" lines, in id order (read inside the
// agent's namespace: the library resolves links, and /proc/<pid>/root is one).
std::string queue_rows(const AgentWorld& world) {
    return world
        .run_in_agent(std::string("sqlite3 -cmd '.timeout 5000' ") + kQueue +
                      " 'SELECT id, retry_count, flushed_at IS NULL FROM telemetry_queue "
                      "ORDER BY id' 2>&1")
        .output;
}

// The batches of the "telemetry.batch" requests the agent sent, in order.
std::vector<nlohmann::json> batches(const rmm_testing::FakeRelayWs& relay) {
    std::vector<nlohmann::json> out;
    for (const auto& text : relay.text_frames()) {
        const auto frame = nlohmann::json::parse(text, nullptr, false);
        if (!frame.is_object() || frame.value("type", "") != "request") continue;
        const auto& payload = frame["payload"];
        if (!payload.is_object() || payload.value("action", "") != "telemetry.batch") continue;
        const auto& body =
            payload.contains("data") && payload["data"].is_object() ? payload["data"] : payload;
        if (body.contains("batch")) out.push_back(body["batch"]);
    }
    return out;
}

std::size_t count_of(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

TEST(QueueFlushE2E, MalformedRepliesLoseNoRowAndOkDeliversEveryRow) {
    RMM_SKIP_WITHOUT_NAMESPACES();
    if (auto why = rmm_testing::enter_private_netns()) GTEST_FAIL() << *why;

    rmm_testing::AgentWorldOptions options;
    options.program = VAS_BINARY;
    // Three rules over one metric: the sample fires each, three rows of kind "alerts".
    options.extra_env = {
        R"(VELTRANE_ALERTS_POLICY={"rules":[)"
        R"({"id":"m-10","metric":"m","op":">","threshold":10,"window_s":60,"severity":"info"},)"
        R"({"id":"m-20","metric":"m","op":">","threshold":20,"window_s":60,"severity":"warning"},)"
        R"({"id":"m-30","metric":"m","op":">","threshold":30,"window_s":60,"severity":"critical"}]})",
        "VELTRANE_ALERTS_TEST_SAMPLE=m=97.5"};
    AgentWorld world(options);
    world.stage_file("/etc/opt/veltrane/agent-server/config.yaml",
                     "telemetry:\n  flush_interval_seconds: 1\n");
    auto& relay = world.relay();
    relay.set_answer_requests(true, R"({"ok":"true","acked_ids":[1,2,3]})");
    auto& agent = world.agent();
    ASSERT_TRUE(world.start());
    auto logs = [&] {
        return "--- stdout\n" + agent.stdout_text() + "--- stderr\n" + agent.stderr_text();
    };
    ASSERT_TRUE(world.notify().wait_for("READY=1", 120s)) << logs();

    // Several passes of all three rows, each answered with the malformed reply.
    auto full = [&] {
        const auto b = batches(relay);
        return std::count_if(b.begin(), b.end(), [](const auto& x) { return x.size() == 3; });
    };
    ASSERT_TRUE(eventually([&] { return full() >= 3; }, 60s)) << logs();
    ASSERT_TRUE(eventually(
        [&] { return count_of(agent.stdout_text(), "cache.flush.malformed_response") >= 3; }, 20s))
        << logs();
    EXPECT_EQ(queue_rows(world), "1|0|1\n2|0|1\n3|0|1\n") << logs();
    const auto sent = batches(relay);
    const auto first =
        *std::find_if(sent.begin(), sent.end(), [](const auto& x) { return x.size() == 3; });

    // Accepted: every row goes, as it was, and is acknowledged.
    relay.set_answer_requests(true, R"({"ok":true})");
    ASSERT_TRUE(eventually([&] { return queue_rows(world) == "1|0|0\n2|0|0\n3|0|0\n"; }, 30s))
        << queue_rows(world) << logs();
    EXPECT_EQ(batches(relay).back(), first);
    EXPECT_NE(agent.stdout_text().find("\"batch_size\":3"), std::string::npos) << logs();
    EXPECT_EQ(agent.stdout_text().find("cache.retry_increment"), std::string::npos) << logs();
    EXPECT_EQ(agent.stdout_text().find("cache.dead_letter"), std::string::npos) << logs();
}

// A flush interval and a reply time-out too long for the clock's nanoseconds are taken as
// 100 years: the flusher is announced with that interval, and rows waiting in the queue are
// sent at most once in the seconds after the start (a wrapped value flushed every second).
TEST(QueueFlushE2E, DurationsTooLongForTheClockAreTakenAsAHundredYears) {
    RMM_SKIP_WITHOUT_NAMESPACES();
    if (auto why = rmm_testing::enter_private_netns()) GTEST_FAIL() << *why;

    rmm_testing::AgentWorldOptions options;
    options.program = VAS_BINARY;
    options.extra_env = {
        R"(VELTRANE_ALERTS_POLICY={"rules":[)"
        R"({"id":"m-10","metric":"m","op":">","threshold":10,"window_s":60,"severity":"info"}]})",
        "VELTRANE_ALERTS_TEST_SAMPLE=m=97.5"};
    AgentWorld world(options);
    world.stage_file("/etc/opt/veltrane/agent-server/config.yaml",
                     "telemetry:\n  flush_interval_seconds: 10000000000000000\n"
                     "  request_timeout_seconds: 10000000000000000\n");
    auto& relay = world.relay();
    relay.set_answer_requests(true, R"({"ok":"true"})");
    auto& agent = world.agent();
    ASSERT_TRUE(world.start());
    auto logs = [&] {
        return "--- stdout\n" + agent.stdout_text() + "--- stderr\n" + agent.stderr_text();
    };
    ASSERT_TRUE(world.notify().wait_for("READY=1", 120s)) << logs();
    ASSERT_TRUE(eventually(
        [&] { return agent.stdout_text().find("daemon.flusher_spawned") != std::string::npos; },
        30s))
        << logs();
    bool announced = false;
    for (const auto& line : rmm_base::text::split_lines(agent.stdout_text())) {
        const auto j = nlohmann::json::parse(line, nullptr, false);
        if (!j.is_object() || !j.contains("fields")) continue;
        const auto& f = j["fields"];
        if (f.value("event", "") != "daemon.flusher_spawned") continue;
        announced = true;
        EXPECT_EQ(f.value("flush_interval_s", std::uint64_t{0}), 3'153'600'000u) << line;
    }
    EXPECT_TRUE(announced) << logs();

    // The row is queued; whatever the machine's load, no second pass comes within seconds.
    ASSERT_TRUE(eventually([&] { return queue_rows(world) == "1|0|1\n"; }, 60s))
        << queue_rows(world) << logs();
    std::this_thread::sleep_for(6s);
    EXPECT_LE(batches(relay).size(), 1u) << logs();
    EXPECT_EQ(queue_rows(world), "1|0|1\n") << logs();
}

}  // namespace
