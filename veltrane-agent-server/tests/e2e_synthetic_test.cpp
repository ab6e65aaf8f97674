// Synthetic checks end to end: the daemon fetches its check list from the control plane,
// runs the checks in its own namespace (a hosts file and a tmpfs /var/log of its own) and
// the minute reports the harness peer reads carry their results; a line appended to the log
// turns the log check from ok to fail.
#include <signal.h>

#include <chrono>
#include <map>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <rmm_protocol/agent_event.hpp>
#include <rmm_protocol/codec.hpp>
#include <rmm_testing/agent_world.hpp>
#include <rmm_testing/net_ns.hpp>

namespace {

using namespace std::chrono_literals;
using json = nlohmann::ordered_json;
using rmm_testing::AgentWorld;
using rmm_testing::FakeResponse;

// The synthetic results of the next telemetry report, by check id.
std::optional<std::map<std::string, json>> next_results(AgentWorld& world, std::size_t sub,
                                                        std::chrono::seconds wait) {
    for (;;) {
        const auto m = world.peer().next(sub, wait);
        if (!m) return std::nullopt;
        const auto event =
            rmm_protocol::codec::decode<rmm_protocol::AgentEvent>(rmm_protocol::ByteSpan(
                reinterpret_cast<const std::uint8_t*>(m->data.data()), m->data.size()));
        if (!event || !event->event) continue;
        const auto* telemetry = std::get_if<rmm_protocol::TelemetryEvent>(&*event->event);
        if (telemetry == nullptr) continue;
        auto report = json::parse(telemetry->payload_json, nullptr, false);
        if (!report.is_object() || !report.contains("synthetic_checks")) continue;
        std::map<std::string, json> out;
        for (const auto& r : report["synthetic_checks"]) out[r.value("id", "")] = r;
        return out;
    }
}

TEST(SyntheticE2E, ReportsCarryTheResultsOfTheFetchedChecks) {
    RMM_SKIP_WITHOUT_NAMESPACES();
    if (auto why = rmm_testing::enter_private_netns()) GTEST_FAIL() << *why;

    rmm_testing::AgentWorldOptions options;
    options.program = VAS_BINARY;
    options.log_filter = "info";
    options.overlays = {"/etc"};
    options.setup = {"mount -t tmpfs tmpfs /var/log"};
    AgentWorld world(options);
    world.stage_file("/etc/hosts", "127.0.0.1 localhost\n10.0.0.7 intranet.test\n");
    world.stage_file("/var/log/app.log", "boot ok\n");
    auto& cp = world.control_plane();
    cp.respond("GET", "/probe-target", FakeResponse::text(200, "service healthy"));
    const std::string target = cp.base_url() + "/probe-target";
    const json checks = {
        {"configHash", "v1"},
        {"checks",
         {
             {{"id", "web"},
              {"name", "web"},
              {"type", "http"},
              {"intervalSeconds", 30},
              {"config", {{"url", target}, {"mustContain", "healthy"}}}},
             {{"id", "closed"},
              {"name", "closed port"},
              {"type", "tcp_port"},
              {"intervalSeconds", 30},
              {"config", {{"host", "127.0.0.1"}, {"port", 1}}}},
             {{"id", "literal"},
              {"name", "private literal"},
              {"type", "http"},
              {"intervalSeconds", 30},
              {"config", {{"url", "http://10.1.2.3/"}}}},
             {{"id", "named"},
              {"name", "private name"},
              {"type", "tcp_port"},
              {"intervalSeconds", 30},
              {"config", {{"host", "intranet.test"}, {"port", 80}}}},
             {{"id", "log"},
              {"name", "app log"},
              {"type", "log_pattern"},
              {"intervalSeconds", 30},
              {"config", {{"path", "/var/log/app.log"}, {"regex", "FATAL"}}}},
             {{"id", "proc"},
              {"name", "agent process"},
              {"type", "process"},
              {"intervalSeconds", 30},
              {"config", {{"pattern", "veltrane-agent-server"}}}},
             {{"id", "bad"},
              {"name", "invalid"},
              {"type", "process"},
              {"intervalSeconds", 30},
              {"config", {{"pattern", ""}}}},
         }},
    };
    cp.respond("GET", "/api/v2/remote/agents/a1/synthetic-checks",
               FakeResponse::json(200, checks.dump()));

    auto& agent = world.agent();
    const std::size_t sub = world.peer().subscribe(AgentWorld::subject("event.telemetry"));
    ASSERT_TRUE(world.start());
    auto logs = [&] {
        return "--- stdout\n" + agent.stdout_text() + "--- stderr\n" + agent.stderr_text();
    };
    ASSERT_TRUE(world.notify().wait_for("READY=1", 120s)) << logs();

    // Reports until one carries every check.
    std::map<std::string, json> results;
    for (int i = 0; i < 4 && results.size() < 7; ++i) {
        auto r = next_results(world, sub, 150s);
        ASSERT_TRUE(r) << logs();
        results = std::move(*r);
    }
    ASSERT_EQ(results.size(), 7u) << logs();
    EXPECT_NE(cp.count("GET", "/probe-target"), 0u);
    for (const auto& r : cp.requests()) {
        if (r.path.ends_with("/synthetic-checks")) {
            EXPECT_EQ(r.header("Authorization"), "Bearer world-access-token");
        }
    }

    const json& web = results["web"];
    EXPECT_EQ(web["status"], "ok") << web.dump();
    EXPECT_TRUE(web["latencyMs"].is_number_unsigned());
    EXPECT_EQ(web["type"], "http");
    EXPECT_EQ(web["consecutiveFailures"], 0);
    EXPECT_GT(web["lastRunAt"].get<std::uint64_t>(), 1'600'000'000u);
    std::string keys;
    for (auto it = web.begin(); it != web.end(); ++it) keys += it.key() + " ";
    EXPECT_EQ(keys, "consecutiveFailures id lastRunAt latencyMs name status type ");

    EXPECT_EQ(results["closed"]["status"], "fail");
    EXPECT_EQ(results["closed"]["detail"], "connect failed: Connection refused (os error 111)");
    EXPECT_GE(results["closed"]["consecutiveFailures"].get<int>(), 1);
    EXPECT_EQ(results["literal"]["status"], "error");
    EXPECT_EQ(results["literal"]["detail"], "host 10.1.2.3 is a blocked internal address");
    EXPECT_EQ(results["named"]["status"], "error");
    EXPECT_EQ(results["named"]["detail"],
              "blocked target: target resolves to blocked internal address 10.0.0.7");
    EXPECT_EQ(results["proc"]["status"], "ok");
    EXPECT_EQ(results["proc"]["latencyMs"], 0);
    EXPECT_EQ(results["bad"]["status"], "error");
    EXPECT_EQ(results["bad"]["detail"], "pattern must be 1..200 chars");
    EXPECT_FALSE(results["bad"].contains("latencyMs"));
    EXPECT_EQ(results["log"]["status"], "ok");

    // A matching line appended after the first results turns the log check to fail.
    const auto appended = world.run_in_agent("echo 'FATAL disk on fire' >> /var/log/app.log");
    ASSERT_EQ(appended.exit_code, 0) << appended.output;
    bool failed = false;
    for (int i = 0; i < 4 && !failed; ++i) {
        auto r = next_results(world, sub, 150s);
        ASSERT_TRUE(r) << logs();
        const json& log = (*r)["log"];
        if (log.value("status", "") != "fail") continue;
        failed = true;
        EXPECT_EQ(log["detail"], "FATAL disk on fire");
        EXPECT_EQ(log["consecutiveFailures"], 1);
    }
    EXPECT_TRUE(failed) << logs();

    ASSERT_TRUE(agent.wait_for_signal_caught(SIGTERM, 30s));
    ASSERT_TRUE(agent.signal(SIGTERM));
    EXPECT_EQ(agent.wait_for_exit(90s), 0) << logs();
}

}  // namespace
