// Script jobs end to end: the real daemon polls the fake control plane at once, again when a
// signed cmd_poll_scripts arrives, runs the jobs in a stand-in control-group slice (a tmpfs
// over /sys/fs/cgroup in the agent's namespace, with the scopes of the expected jobs staged),
// reports progress on the fake command websocket, keeps transcripts and posts the results.
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <rmm_base/sandbox/policy.hpp>
#include <rmm_testing/agent_world.hpp>
#include <rmm_testing/command_table.hpp>
#include <rmm_testing/eventually.hpp>
#include <rmm_testing/net_ns.hpp>

namespace {

namespace fs = std::filesystem;
namespace rp = rmm_protocol;
using namespace std::chrono_literals;
using rmm_testing::AgentWorld;
using rmm_testing::FakeResponse;

using rmm_testing::eventually;

constexpr const char* kGood = "5a1b2c3d-0000-4000-8000-000000000001";
constexpr const char* kRefused = "5a1b2c3d-0000-4000-8000-000000000002";
constexpr const char* kDeadline = "5a1b2c3d-0000-4000-8000-000000000003";
constexpr const char* kNoScope = "5a1b2c3d-0000-4000-8000-000000000004";
constexpr const char* kSlice = "/sys/fs/cgroup/veltrane-scripts.slice";
constexpr const char* kPending = "/api/v2/remote/agents/a1/scripts/pending";

std::string job(const std::string& id, const std::string& shell, const std::string& body,
                int timeout) {
    return nlohmann::json{{"id", id},
                          {"name", "e2e"},
                          {"shell", shell},
                          {"content", body},
                          {"timeout_seconds", timeout},
                          {"run_as", "system"},
                          {"assigned_at", "2026-12-14T00:00:00Z"}}
        .dump();
}

TEST(ScriptsE2E, NudgedPollRunsJobsAndPostsResults) {
    RMM_SKIP_WITHOUT_NAMESPACES();
    if (auto why = rmm_testing::enter_private_netns()) GTEST_FAIL() << *why;

    rmm_testing::AgentWorldOptions options;
    options.program = VAS_BINARY;
    options.setup = {"mount -t tmpfs -o mode=0755 tmpfs /sys/fs/cgroup"};
    AgentWorld world(options);
    world.stage_file("/etc/opt/veltrane/agent-server/policy.yaml",
                     rmm_base::sandbox::policy::builtin_policy_yaml(), 0600);
    // The stand-in slice: scope directories with the files the kernel would provide, for
    // the jobs expected to run (none for kNoScope).
    for (const char* id : {kGood, kDeadline}) {
        const std::string dir = std::string(kSlice) + "/execution-" + id + ".scope/";
        for (const char* f : {"memory.max", "cpu.max", "pids.max", "cgroup.procs"})
            world.stage_file(dir + f, "");
    }
    std::atomic<bool> armed{false};
    std::atomic<int> fetches{0};
    const std::string jobs = "[" + job(kGood, "bash", "sleep 0.3\nprintf a\nexit 3\n", 60) + "," +
                             job(kRefused, "pwsh", "Write-Output x", 60) + "," +
                             job(kDeadline, "bash", "echo started\nexec sleep 30\n", 1) + "," +
                             job(kNoScope, "sh", "echo never\n", 60) + "]";
    world.control_plane().route("GET", kPending, [&](const rmm_testing::RecordedRequest&) {
        ++fetches;
        return FakeResponse::json(200, armed.load() ? jobs : "[]");
    });
    world.control_plane().respond("POST", "/api/v2/remote/agents/a1/scripts/",
                                  FakeResponse::json(200, "{}"));
    world.relay().set_answer_requests(true);
    auto& peer = world.peer();
    auto& agent = world.agent();
    const std::size_t replies = peer.subscribe(AgentWorld::subject("reply.>"));
    ASSERT_TRUE(world.start());
    auto logs = [&] {
        return "--- stdout\n" + agent.stdout_text() + "--- stderr\n" + agent.stderr_text();
    };
    ASSERT_TRUE(world.notify().wait_for("READY=1", 120s)) << logs();
    // The first poll comes at once; the host has no cgroup v2 controllers here.
    ASSERT_TRUE(eventually([&] { return fetches.load() >= 1; }, 30s)) << logs();
    EXPECT_NE(agent.stdout_text().find("script.cgroup.unavailable"), std::string::npos) << logs();
    EXPECT_NE(agent.stdout_text().find("daemon.script_executor_spawned"), std::string::npos);

    const rmm_testing::CommandTable table(peer, replies, world.signing_key());
    table.wait_answering();
    ASSERT_TRUE(eventually(
        [&] { return agent.stdout_text().find("script.poll.nudge") != std::string::npos; }, 10s));

    // A signed cmd_poll_scripts brings a poll long before the next 30-s tick.
    std::this_thread::sleep_for(500ms);
    armed = true;
    const int before = fetches.load();
    const auto sent_at = std::chrono::steady_clock::now();
    peer.publish(rmm_testing::command_subject("poll"), table.marker("poll-now"));
    auto reply = peer.next(replies, 20s);
    ASSERT_TRUE(reply) << logs();
    const auto decoded = rmm_testing::decode_reply(reply->data);
    EXPECT_EQ(decoded.correlation_id, "poll-now");
    EXPECT_EQ(decoded.status, static_cast<int>(rp::ReplyStatus::Completed));
    ASSERT_TRUE(eventually([&] { return fetches.load() > before; }, 20s)) << logs();
    EXPECT_LT(std::chrono::steady_clock::now() - sent_at, 15s);

    // Four results: exact bodies.
    auto posts = [&] {
        std::vector<rmm_testing::RecordedRequest> out;
        for (auto& r : world.control_plane().requests())
            if (r.method == "POST" && r.path.starts_with("/api/v2/remote/agents/a1/scripts/"))
                out.push_back(r);
        return out;
    };
    ASSERT_TRUE(eventually([&] { return posts().size() >= 4; }, 60s)) << logs();
    EXPECT_EQ(posts().size(), 4u);
    const auto p = posts();
    auto body_of = [&](const std::string& id) {
        for (const auto& r : p)
            if (r.path == std::string("/api/v2/remote/agents/a1/scripts/") + id + "/result")
                return r.body;
        return std::string("<none>");
    };
    {
        // The whole seconds the run took are the machine's: a busy one may need one or more.
        const std::string head = R"({"exitCode":3,"stdout":"a\n","stderr":"","durationSeconds":)";
        const std::string tail = R"(,"timeout":false})";
        const std::string g = body_of(kGood);
        ASSERT_TRUE(g.starts_with(head) && g.ends_with(tail)) << g;
        const std::string secs = g.substr(head.size(), g.size() - head.size() - tail.size());
        EXPECT_TRUE(!secs.empty() && secs.find_first_not_of("0123456789") == std::string::npos)
            << g;
    }
    EXPECT_EQ(
        body_of(kRefused),
        R"({"exitCode":-1,"stdout":"","stderr":"","durationSeconds":0,"errorMessage":"script error: policy: interpreter pwsh not enabled","timeout":false})");
    {
        // Killed at its 1-s deadline: at least that second; the clean-up after it may take a
        // busy machine several more.
        const std::string d = body_of(kDeadline);
        const std::string head =
            R"({"exitCode":-1,"stdout":"started\n","stderr":"","durationSeconds":)";
        const std::string tail = R"(,"timeout":true})";
        ASSERT_TRUE(d.starts_with(head) && d.ends_with(tail)) << d;
        const std::string secs = d.substr(head.size(), d.size() - head.size() - tail.size());
        ASSERT_TRUE(!secs.empty() && secs.find_first_not_of("0123456789") == std::string::npos)
            << d;
        EXPECT_GE(std::stoul(secs), 1u) << d;
    }
    EXPECT_EQ(
        body_of(kNoScope),
        std::string(
            R"({"exitCode":-1,"stdout":"","stderr":"","durationSeconds":0,"errorMessage":"script error: cgroup: open \")") +
            kSlice + "/execution-" + kNoScope +
            R"x(.scope/memory.max\": No such file or directory (os error 2)","timeout":false})x");
    EXPECT_EQ(p[0].header("Authorization").value_or("").rfind("Bearer ", 0), 0u);

    // The transcript: 0600 in a 0700 directory.
    struct stat st {};
    const auto dir = world.agent_path("/var/opt/veltrane/agent-server/transcripts/scripts");
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat((dir / (std::string(kGood) + ".jsonl")).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // Progress of the good job on the command websocket; the refused job's two reports.
    auto stages = [&](const std::string& id) {
        std::vector<std::string> out;
        for (const auto& f : world.relay().text_frames()) {
            const auto j = nlohmann::json::parse(f, nullptr, false);
            if (!j.is_object() || j.value("type", "") != "request") continue;
            const auto& pl = j["payload"];
            if (pl.value("action", "") != "script_progress_emit" ||
                pl.value("execution_id", "") != id)
                continue;
            out.push_back(std::to_string(pl.value("pct", -1)) + " " + pl.value("stage", ""));
        }
        return out;
    };
    const auto good = stages(kGood);
    ASSERT_GE(good.size(), 5u) << logs();
    EXPECT_EQ(good[0], "0 fetching");
    EXPECT_EQ(good[1], "5 starting");
    EXPECT_EQ(good[2], "10 running");
    EXPECT_EQ(good[3], "50 running");
    EXPECT_EQ(good.back(), "95 finalizing");
    EXPECT_EQ(stages(kRefused), (std::vector<std::string>{"0 fetching", "100 finalizing"}));

    ASSERT_TRUE(agent.wait_for_signal_caught(SIGTERM, 30s));
    ASSERT_TRUE(agent.signal(SIGTERM));
    EXPECT_EQ(agent.wait_for_exit(60s), 0) << logs();
}

}  // namespace
