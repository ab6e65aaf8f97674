// The ransomware guard through the real binary: files written below the agent's /srv are
// judged and the signals reach the harness peer as ransomware_signal events; with file
// integrity on the same tree, an encrypting storm is seen by both watchers.
#include <signal.h>
#include <stdio.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <rmm_protocol/agent_event.hpp>
#include <rmm_protocol/codec.hpp>
#include <rmm_testing/agent_world.hpp>
#include <rmm_testing/mount_ns.hpp>
#include <rmm_testing/net_ns.hpp>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using rmm_testing::AgentWorld;

std::string random_bytes(std::size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(gen() & 0xFF);
    return s;
}

TEST(RansomwareGuard, SignalsArePublished) {
    RMM_SKIP_WITHOUT_NAMESPACES();
    if (auto why = rmm_testing::enter_private_netns()) GTEST_FAIL() << *why;
    rmm_testing::AgentWorldOptions options;
    options.program = VAS_BINARY;
    options.setup = {"mount -t tmpfs -o mode=0755 tmpfs /srv", "mkdir -p /srv/data"};
    AgentWorld world(options);
    world.stage_file("/etc/opt/veltrane/agent-server/ransomware-paths.yaml",
                     "paths: [/srv/data]\nextension_threshold: 3\n");
    auto& agent = world.agent();
    const std::size_t events =
        world.peer().subscribe(AgentWorld::subject("event.ransomware_signal"));
    ASSERT_TRUE(world.start());
    auto logs = [&] {
        return "--- stdout\n" + agent.stdout_text() + "--- stderr\n" + agent.stderr_text();
    };
    ASSERT_TRUE(world.notify().wait_for("READY=1", 120s)) << logs();
    ASSERT_TRUE(agent.wait_for_stdout("ransomware_guard.started", 60s)) << logs();

    auto next_signal =
        [&](std::chrono::milliseconds limit) -> std::optional<rmm_protocol::RansomwareSignalEvent> {
        auto m = world.peer().next(events, limit);
        if (!m) return std::nullopt;
        const auto ev =
            rmm_protocol::codec::decode<rmm_protocol::AgentEvent>(rmm_protocol::ByteSpan(
                reinterpret_cast<const std::uint8_t*>(m->data.data()), m->data.size()));
        if (!ev || !ev->event) return std::nullopt;
        EXPECT_EQ(ev->tenant_id, "t1");
        EXPECT_EQ(ev->agent_id, "a1");
        EXPECT_EQ(ev->schema_version, 1u);
        EXPECT_EQ(ev->event_id.size(), 36u);
        const auto* s = std::get_if<rmm_protocol::RansomwareSignalEvent>(&*ev->event);
        if (!s) return std::nullopt;
        return *s;
    };
    auto write = [&](const std::string& path, const std::string& bytes) {
        std::ofstream(world.agent_path(path), std::ios::binary | std::ios::trunc) << bytes;
    };

    // A random file: high entropy (the watch may take a moment after the started line).
    std::optional<rmm_protocol::RansomwareSignalEvent> got;
    for (int i = 0; i < 50 && !got; ++i) {
        write("/srv/data/report.locked", random_bytes(4096, i));
        got = next_signal(200ms);
    }
    ASSERT_TRUE(got.has_value()) << logs();
    EXPECT_EQ(got->signal_kind, "high_entropy");
    EXPECT_EQ(got->severity, got->entropy >= 7.97 ? "high" : "medium");
    EXPECT_EQ(got->paths, std::vector<std::string>{"/srv/data/report.locked"});
    EXPECT_GE(got->entropy, 7.9);
    EXPECT_EQ(got->event_count, 1u);
    EXPECT_TRUE(got->timestamp.has_value());
    EXPECT_EQ(got->details_json.rfind("{\"critical_entropy_threshold\":7.97,\"entropy\":", 0), 0u);
    while (next_signal(500ms)) {
    }

    // Plain files under two more extensions: the third distinct one is a mass change.
    write("/srv/data/notes.x2", "hello");
    write("/srv/data/notes.x3", "hello");
    got = next_signal(30s);
    ASSERT_TRUE(got.has_value()) << logs();
    EXPECT_EQ(got->signal_kind, "mass_extension_change");
    EXPECT_EQ(got->severity, "high");
    EXPECT_LT(got->entropy, 7.9);  // the plain text's head, below the threshold
    EXPECT_NE(got->details_json.find("\"mass_change_extensions\":3,"), std::string::npos);
    ASSERT_FALSE(got->paths.empty());
    EXPECT_EQ(got->paths.front(), "/srv/data/notes.x3");
    while (next_signal(500ms)) {
    }

    // A burst of random files: the guard disables itself with its own signal.
    for (int i = 0; i < 60; ++i)
        write("/srv/data/f" + std::to_string(i) + ".locked", random_bytes(4096, 500 + i));
    bool disabled = false;
    while (auto s = next_signal(10s)) {
        if (s->signal_kind != "guard_disabled") continue;
        EXPECT_EQ(s->severity, "high");
        EXPECT_EQ(s->details_json, R"({"reason":"signal_burst","threshold_per_min":50})");
        EXPECT_TRUE(s->paths.empty());
        EXPECT_EQ(s->event_count, 0u);
        disabled = true;
        break;
    }
    EXPECT_TRUE(disabled) << logs();

    ASSERT_TRUE(agent.signal(SIGTERM));
    EXPECT_EQ(agent.wait_for_exit(60s), 0) << logs();
}

// The storm program's encrypting pass through /proc/<pid>/root/srv, with both watchers on
// the tree: the guard's combined signal and its burst switch-off, after which the rest of
// the storm is dropped; file integrity's modified, deleted and created events; then the
// real `fim accept-baseline`, and both watchers ending in order at SIGTERM.
TEST(RansomwareGuard, StormThroughTheAgentsRoot) {
    RMM_SKIP_WITHOUT_NAMESPACES();
    if (auto why = rmm_testing::enter_private_netns()) GTEST_FAIL() << *why;
    constexpr int kFiles = 60;  // 12 of each of the storm's five extensions
    rmm_testing::AgentWorldOptions options;
    options.program = VAS_BINARY;
    options.setup = {"mount -t tmpfs -o mode=0755 tmpfs /srv", "mkdir -p /srv/data",
                     std::string(VAS_STORM) + " /srv/data --files 12 --dirs 2 --no-encrypt"};
    AgentWorld world(options);
    world.stage_file("/etc/opt/veltrane/agent-server/ransomware-paths.yaml",
                     "paths: [/srv/data]\nextension_threshold: 2\n");
    world.stage_file("/etc/opt/veltrane/agent-server/fim-paths.yaml",
                     "enabled: true\npaths: [/srv/data]\n");
    auto& agent = world.agent();
    const std::size_t signals =
        world.peer().subscribe(AgentWorld::subject("event.ransomware_signal"));
    const std::size_t fim_events = world.peer().subscribe(AgentWorld::subject("event.fim_event"));
    ASSERT_TRUE(world.start());
    auto logs = [&] {
        return "--- stdout\n" + agent.stdout_text() + "--- stderr\n" + agent.stderr_text();
    };
    ASSERT_TRUE(world.notify().wait_for("READY=1", 120s)) << logs();
    ASSERT_TRUE(agent.wait_for_stdout("ransomware_guard.started", 60s)) << logs();
    ASSERT_TRUE(agent.wait_for_stdout("fim.started", 60s)) << logs();
    const fs::path baseline = world.agent_path("/var/opt/veltrane/agent-server/fim-baseline.json");
    for (int i = 0; i < 100 && !fs::exists(baseline); ++i) std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(fs::exists(baseline)) << logs();
    std::this_thread::sleep_for(1s);  // the watches follow the start-up lines

    // The storm runs on this side of the namespace, through the daemon's root.
    const std::string root = world.agent_path("/srv/data").string();
    const std::string prefix = root.substr(0, root.size() - std::string("/srv/data").size());
    const std::string storm = std::string(VAS_STORM) + " " + root +
                              " --files 12 --dirs 2 --encrypt-only --rate 20 --seed 7 --trace";
    FILE* pipe = ::popen(storm.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string storm_out;
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) storm_out.append(buf, n);
    ASSERT_EQ(::pclose(pipe), 0) << storm_out;
    std::vector<std::string> encrypted;  // paths as the agent sees them
    {
        std::istringstream lines(storm_out);
        std::string phase, path;
        std::string rest;
        while (lines >> phase >> path && std::getline(lines, rest)) {
            if (phase != "encrypt" || path.rfind("files=", 0) == 0) continue;  // summary
            ASSERT_EQ(path.rfind(prefix, 0), 0u) << path;
            encrypted.push_back(path.substr(prefix.size()));
        }
    }
    ASSERT_EQ(encrypted.size(), static_cast<std::size_t>(kFiles)) << storm_out;
    EXPECT_NE(storm_out.find("encrypt files=60 close_us_median="), std::string::npos);

    auto decode = [](const rmm_testing::PeerMessage& m) {
        return rmm_protocol::codec::decode<rmm_protocol::AgentEvent>(rmm_protocol::ByteSpan(
            reinterpret_cast<const std::uint8_t*>(m.data.data()), m.data.size()));
    };

    // The guard: signals until it has switched itself off and gone quiet (the storm has
    // ended). Publishing is one task per signal: the order on the wire is not fixed.
    std::vector<rmm_protocol::RansomwareSignalEvent> judged;  // file signals published
    std::optional<rmm_protocol::RansomwareSignalEvent> disabled;
    const auto until = std::chrono::steady_clock::now() + 100s;
    while (std::chrono::steady_clock::now() < until) {
        auto m = world.peer().next(signals, 5s);
        if (!m) {
            if (disabled) break;
            continue;
        }
        const auto ev = decode(*m);
        ASSERT_TRUE(ev && ev->event);
        EXPECT_EQ(ev->tenant_id, "t1");
        EXPECT_EQ(ev->agent_id, "a1");
        EXPECT_EQ(ev->schema_version, 1u);
        EXPECT_EQ(ev->event_id.size(), 36u);
        const auto* s = std::get_if<rmm_protocol::RansomwareSignalEvent>(&*ev->event);
        ASSERT_NE(s, nullptr);
        EXPECT_TRUE(s->timestamp.has_value());
        if (s->signal_kind != "guard_disabled") {
            judged.push_back(*s);
        } else {
            EXPECT_FALSE(disabled.has_value()) << "switched off twice: " << s->details_json;
            disabled = *s;
        }
    }
    ASSERT_TRUE(disabled.has_value()) << logs();
    EXPECT_EQ(disabled->details_json, R"({"reason":"signal_burst","threshold_per_min":50})");
    // The 51st signal in the minute switches the guard off and still goes out itself; the
    // events after it are dropped unjudged.
    EXPECT_EQ(judged.size(), 51u);
    const auto combined = std::count_if(judged.begin(), judged.end(),
                                        [](const auto& s) { return s.signal_kind == "combined"; });
    EXPECT_EQ(combined, 1) << "the second extension arrives once, with an encrypted head";
    for (const auto& s : judged) {
        SCOPED_TRACE(s.details_json);
        ASSERT_FALSE(s.paths.empty());
        if (s.signal_kind == "combined") {
            EXPECT_EQ(s.severity, "critical");
            EXPECT_GE(s.entropy, 7.9);
            EXPECT_NE(s.details_json.find("\"mass_change_extensions\":2,"), std::string::npos);
            EXPECT_GE(s.event_count, 2u);
            EXPECT_EQ(s.paths.front().substr(s.paths.front().size() - 7), ".locked");
        } else {
            EXPECT_EQ(s.signal_kind, "high_entropy");
            EXPECT_EQ(s.event_count, 1u);
            EXPECT_EQ(s.paths.size(), 1u);
        }
    }
    // File integrity: every original modified in place (a new digest), then moved away
    // (deleted), and its .locked name created with the digest of what was renamed.
    std::map<std::string, std::vector<rmm_protocol::FimEvent>> by_path;
    while (auto m = world.peer().next(fim_events, 2s)) {
        const auto ev = decode(*m);
        ASSERT_TRUE(ev && ev->event);
        EXPECT_EQ(ev->tenant_id, "t1");
        EXPECT_EQ(ev->agent_id, "a1");
        EXPECT_EQ(ev->schema_version, 1u);
        const auto* f = std::get_if<rmm_protocol::FimEvent>(&*ev->event);
        ASSERT_NE(f, nullptr);
        EXPECT_TRUE(f->timestamp.has_value());
        by_path[f->path].push_back(*f);
    }
    std::size_t modified = 0;
    for (const auto& path : encrypted) {
        SCOPED_TRACE(path);
        const auto& before = by_path[path];
        ASSERT_FALSE(before.empty());
        EXPECT_EQ(before.back().change, "deleted");
        EXPECT_EQ(before.back().new_sha256, "");
        for (const auto& e : before) {
            if (e.change != "modified") continue;
            ++modified;
            EXPECT_EQ(e.old_sha256.size(), 64u);
            EXPECT_EQ(e.new_sha256.size(), 64u);
            EXPECT_NE(e.old_sha256, e.new_sha256);
            EXPECT_EQ(e.size_bytes, 4096u);
        }
        const auto& after = by_path[path + ".locked"];
        ASSERT_EQ(after.size(), 1u);
        EXPECT_EQ(after[0].change, "created");
        EXPECT_EQ(after[0].old_sha256, "");
        EXPECT_EQ(after[0].new_sha256.size(), 64u);
        EXPECT_EQ(after[0].size_bytes, 4096u);
    }
    // The close and the rename are 25 ms apart: the digest is nearly always taken between.
    EXPECT_GE(modified, static_cast<std::size_t>(kFiles / 2));

    // The operator accepts the encrypted state as known-good.
    const auto accepted = world.run_in_agent(
        std::string(VAS_BINARY) +
        " fim accept-baseline && stat -c %a /var/opt/veltrane/agent-server/fim-baseline.json");
    EXPECT_EQ(accepted.exit_code, 0) << accepted.output;
    EXPECT_EQ(accepted.output, "fim: re-baselined 60 file(s) as known-good\n600\n");

    // Shutdown leaves both watchers alone: they end with the process, not through a stop.
    const std::size_t mark = agent.stdout_text().size();
    ASSERT_TRUE(agent.signal(SIGTERM));
    EXPECT_EQ(agent.wait_for_exit(60s), 0) << logs();
    const std::string after_term = agent.stdout_text().substr(mark);
    EXPECT_NE(after_term.find("daemon.exit"), std::string::npos) << logs();
    EXPECT_EQ(after_term.find("ransomware_guard.cancelled"), std::string::npos) << logs();
    EXPECT_EQ(after_term.find("fim.cancelled"), std::string::npos) << logs();
}

}  // namespace
