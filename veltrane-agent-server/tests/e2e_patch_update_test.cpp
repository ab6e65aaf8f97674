// OS patching and the agent's own update through the real binary: apt repositories in the
// agent's namespace (overlays over /etc, /usr and /var), the agent installed from its own
// .deb, signed commands through the harness peer, events read back from nats-server.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <rmm_protocol/agent_event.hpp>
#include <rmm_protocol/codec.hpp>
#include <rmm_testing/agent_world.hpp>
#include <rmm_testing/command_table.hpp>
#include <rmm_testing/eventually.hpp>
#include <rmm_testing/net_ns.hpp>
#include <rmm_testing/own_session.hpp>

namespace {

namespace fs = std::filesystem;
namespace rp = rmm_protocol;
using namespace std::chrono_literals;
using rmm_testing::AgentWorld;

const std::string kInstalled = "/opt/veltrane/agent-server/bin/veltrane-agent-server";

// The package work (building, indexing, hashing and unpacking three packages, apt and dpkg
// runs) and the agent in a scheduling group of their own, not behind the busy tasks of the
// tests CTest runs beside this one (see own_session.hpp).
const bool kOwnSession = rmm_testing::enter_own_session();

using rmm_testing::eventually;

std::string run(const std::string& cmd) {
    std::string out;
    FILE* p = ::popen(cmd.c_str(), "r");
    if (p == nullptr) return out;
    char buf[4096];
    std::size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
    return out;
}

// A copy of the host's dpkg database at `to`, taken while no package tool runs on the host:
// both of dpkg's locks are held as apt and dpkg take them (a write lock on each file), waiting
// up to ten minutes for a run in progress. The agent's namespace mounts the copy over its
// /var/lib/dpkg, so its package runs never meet the half-done state of a host run, nor what
// the host installs while this test runs (the overlay over /var reads through to the host's
// live database, which changes under it). Returns why the copy could not be made.
std::optional<std::string> copy_dpkg_database(const fs::path& to) {
    std::vector<int> held;
    auto release = [&held] {
        for (int fd : held) ::close(fd);
    };
    for (const char* lock : {"/var/lib/dpkg/lock-frontend", "/var/lib/dpkg/lock"}) {
        const int fd = ::open(lock, O_RDWR | O_CREAT | O_CLOEXEC, 0640);
        if (fd < 0) {
            release();
            return std::string("open ") + lock + ": " + std::strerror(errno);
        }
        held.push_back(fd);
        struct flock fl {};
        fl.l_type = F_WRLCK;
        fl.l_whence = SEEK_SET;
        const auto deadline = std::chrono::steady_clock::now() + 600s;
        while (::fcntl(fd, F_SETLK, &fl) != 0) {
            if ((errno != EACCES && errno != EAGAIN) ||
                std::chrono::steady_clock::now() > deadline) {
                const std::string why = std::string("lock ") + lock + ": " + std::strerror(errno);
                release();
                return why;
            }
            std::this_thread::sleep_for(20ms);
        }
    }
    const int rc = std::system(("cp -a /var/lib/dpkg '" + to.string() + "'").c_str());
    release();
    if (rc != 0) return "cp -a /var/lib/dpkg failed with status " + std::to_string(rc);
    return std::nullopt;
}

rp::AgentEvent decode_event(const std::string& data) {
    auto ev = rp::codec::decode<rp::AgentEvent>(
        rp::ByteSpan(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
    EXPECT_TRUE(ev.has_value());
    return ev ? *ev : rp::AgentEvent{};
}

rp::PatchInstallCommand install(std::vector<std::string> kbs) {
    rp::PatchInstallCommand c;
    c.kbs = std::move(kbs);
    return c;
}

rp::UpdateCommand update(std::string version, std::string id) {
    rp::UpdateCommand c;
    c.version = std::move(version);
    c.update_id = std::move(id);
    return c;
}

struct Commands {
    rmm_testing::HarnessPeer& peer;
    std::size_t replies;
    const rmm_testing::CommandSigningKey& key;
    int n = 0;

    rp::CommandReply send(rp::command_envelope::CommandOneOf::Variant cmd,
                          std::chrono::seconds limit = 120s) {
        const std::string cid = "cid-" + std::to_string(++n);
        auto env = rmm_testing::command_envelope("id-" + cid, cid, std::move(cmd));
        peer.publish(rmm_testing::command_subject(),
                     rmm_testing::sign_envelope(rmm_testing::encode_envelope(env), key));
        for (;;) {
            auto msg = peer.next(replies, limit);
            if (!msg) {
                rp::CommandReply none;
                none.correlation_id = "<none>";
                return none;
            }
            auto reply = rmm_testing::decode_reply(msg->data);
            if (reply.correlation_id == cid) return reply;
        }
    }
};

TEST(PatchAndUpdateThroughTheBinary, ScanInstallPolicyUpdatePromotionAndRollback) {
    RMM_SKIP_WITHOUT_NAMESPACES();
    if (auto why = rmm_testing::enter_private_netns()) GTEST_FAIL() << *why;

    // The agent's packages: this version, the next one, and a package one further whose
    // binary says neither (it is this version's). Their binaries are the built ones without
    // their debugging sections (15 MB, not 116 MB): every package is built, indexed, hashed
    // by apt and unpacked at least once, and none of that work is what this test is about.
    const fs::path work = fs::temp_directory_path() / ("e2e-patch-" + std::to_string(::getpid()));
    fs::remove_all(work);
    fs::create_directories(work / "agent-repo");
    fs::create_directories(work / "bin");
    const std::string binary = (work / "bin" / "cur").string();
    const std::string next_binary = (work / "bin" / "next").string();
    ASSERT_EQ(std::system(("objcopy --strip-debug " + std::string(VAS_BINARY) + " " + binary +
                           " && objcopy --strip-debug " + VAS_NEXT_BINARY + " " + next_binary)
                              .c_str()),
              0);
    const std::string build = std::string(RMM_SOURCE_DIR) + "/packaging/build-deb.sh ";
    const std::string cur = VAS_VERSION, next = VAS_NEXT_VERSION;
    const std::string mismatched = "1.0.77";
    ASSERT_FALSE(run("VELTRANE_DEB_COMPRESSION=none " + build + binary + " " + cur + " " +
                     (work / "cur").string())
                     .empty());
    ASSERT_FALSE(run("VELTRANE_DEB_COMPRESSION=none " + build + next_binary + " " + next + " " +
                     (work / "agent-repo").string())
                     .empty());
    ASSERT_FALSE(run("VELTRANE_DEB_COMPRESSION=none " + build + binary + " " + mismatched + " " +
                     (work / "agent-repo").string())
                     .empty());
    ASSERT_EQ(
        std::system(("cd " + (work / "agent-repo").string() +
                     " && dpkg-scanpackages --multiversion . /dev/null > Packages 2>/dev/null")
                        .c_str()),
        0);

    if (auto why = copy_dpkg_database(work / "dpkg")) GTEST_FAIL() << *why;

    rmm_testing::AgentWorldOptions options;
    options.program = kInstalled;
    options.overlays = {"/etc", "/usr", "/var"};
    options.setup = {"mount --bind " + (work / "dpkg").string() + " /var/lib/dpkg",
                     std::string(RMM_SOURCE_DIR) + "/rmm-patching/tests/fixtures/apt_repo.sh " +
                         (work / "os").string() + " small",
                     "mkdir -p /var/opt/veltrane/agent-server/watchdog",
                     "dpkg -i " + (work / "cur").string() + "/*.deb >/dev/null",
                     "apt-get update -q >/dev/null 2>&1"};
    AgentWorld world(options);
    auto& agent = world.agent();
    auto& peer = world.peer();
    const std::size_t replies = peer.subscribe(AgentWorld::subject("reply.>"));
    const std::size_t reports = peer.subscribe(AgentWorld::subject("event.patch_report"));
    const std::size_t statuses = peer.subscribe(AgentWorld::subject("event.update_status"));
    ASSERT_TRUE(world.start());
    auto logs = [&] {
        std::string out = agent.stdout_text();
        if (out.size() > 20000) out = "..." + out.substr(out.size() - 20000);
        return "--- stdout\n" + out + "--- stderr\n" + agent.stderr_text();
    };
    // The watchdog's and the self-update's records (the rest of the output is long).
    auto update_logs = [&] {
        std::string out;
        const std::string text = agent.stdout_text() + agent.stderr_text();
        std::size_t at = 0;
        while (at < text.size()) {
            const std::size_t nl = std::min(text.find('\n', at), text.size());
            const std::string line = text.substr(at, nl - at);
            if (line.find("watchdog") != std::string::npos ||
                line.find("auto_update") != std::string::npos ||
                line.find("daemon.") != std::string::npos)
                out += line + "\n";
            at = nl + 1;
        }
        return out;
    };
    ASSERT_TRUE(world.notify().wait_for("READY=1", 120s)) << logs();
    rmm_testing::CommandTable(peer, replies, world.signing_key()).wait_answering();
    Commands cmd{peer, replies, world.signing_key()};
    const auto completed = static_cast<std::int32_t>(rp::ReplyStatus::Completed);
    const auto failed = static_cast<std::int32_t>(rp::ReplyStatus::Failed);

    // 1. A scan: the reply and the report it published.
    auto reply = cmd.send(rp::PatchScanCommand{});
    EXPECT_EQ(reply.status, completed) << reply.error_message;
    EXPECT_EQ(reply.result_json, R"({"patchCount":2,"pendingReboot":false})");
    auto report = peer.next(reports, 30s);
    ASSERT_TRUE(report.has_value());
    {
        const auto ev = decode_event(report->data);
        const auto& scan =
            std::get<rp::PatchScanReport>(*std::get<rp::PatchReportEvent>(*ev.event).report);
        ASSERT_EQ(scan.available.size(), 2u);
        EXPECT_EQ(scan.available[0].name, "secpkg");
        EXPECT_EQ(scan.available[0].severity, 3);
        EXPECT_EQ(scan.available[1].severity, 2);
    }

    // 2. A bad name is refused before anything runs.
    reply = cmd.send(install({"secpkg", "-o=x"}));
    EXPECT_EQ(reply.status, failed);
    EXPECT_EQ(reply.error_code, "PATCH_INSTALL_FAILED");
    EXPECT_NE(reply.error_message.find("Invalid package name: -o=x"), std::string::npos);
    (void)peer.next(reports, 30s);  // its rescan

    // 3. Two named packages, then the rescan.
    reply = cmd.send(install({"secpkg", "updpkg"}));
    EXPECT_EQ(reply.status, completed) << reply.error_message;
    EXPECT_EQ(reply.result_json, R"({"installed":2})");
    report = peer.next(reports, 30s);
    ASSERT_TRUE(report.has_value());
    EXPECT_TRUE(std::get<rp::PatchScanReport>(
                    *std::get<rp::PatchReportEvent>(*decode_event(report->data).event).report)
                    .available.empty());

    // 4. A manual policy: stored with the mode a plain create gives (0666 less the daemon's
    // file-creation mask); an empty list installs nothing.
    rp::ConfigPushCommand push;
    push.config_json = R"({"patchPolicy":{"enabled":true,"approvalMode":"manual"}})";
    reply = cmd.send(push);
    EXPECT_EQ(reply.status, completed) << reply.error_message;
    const std::string mask = world
                                 .run_in_agent("sed -n 's/^Umask:[[:space:]]*//p' /proc/" +
                                               std::to_string(world.agent().pid()) + "/status")
                                 .output;
    ASSERT_FALSE(mask.empty());
    char mode[8];
    std::snprintf(mode, sizeof mode, "%o\n",
                  0666u & ~static_cast<unsigned>(std::stoul(mask, nullptr, 8)));
    EXPECT_EQ(
        world.run_in_agent("stat -c %a /etc/opt/veltrane/agent-server/patch-policy.json").output,
        mode);
    reply = cmd.send(rp::PatchInstallCommand{});
    EXPECT_EQ(reply.result_json, R"({"installed":0})");
    (void)peer.next(reports, 30s);

    // 5. The agent's own update from its own source list: systemd-run cannot run here, so
    // the install runs in the agent's process tree and reports its three stages.
    EXPECT_EQ(world
                  .run_in_agent("echo 'deb [trusted=yes] file:" + (work / "agent-repo").string() +
                                " ./' > /etc/apt/sources.list.d/veltrane.list")
                  .exit_code,
              0);
    reply = cmd.send(update(next, "u-1"));
    EXPECT_EQ(reply.status, completed) << reply.error_message;
    std::vector<std::pair<std::int32_t, std::uint32_t>> stages;
    for (int i = 0; i < 3; ++i) {
        auto msg = peer.next(statuses, 180s);
        ASSERT_TRUE(msg.has_value()) << logs();
        const auto st = std::get<rp::UpdateStatusEvent>(*decode_event(msg->data).event);
        EXPECT_EQ(st.target_version, "u-1");
        EXPECT_EQ(st.error_message, "") << logs();
        stages.emplace_back(st.state, st.progress_percent);
    }
    EXPECT_EQ(stages,
              (std::vector<std::pair<std::int32_t, std::uint32_t>>{{1, 25}, {3, 75}, {5, 100}}));
    // systemd-run exited non-zero: logged, then the install in the agent's own tree.
    EXPECT_NE(agent.stdout_text().find("auto_update.apt.detached_failed"), std::string::npos)
        << update_logs();
    EXPECT_EQ(world.run_in_agent(kInstalled + " version | cut -d' ' -f2").output, next + "\n");
    EXPECT_NE(world.run_in_agent("cat /var/opt/veltrane/agent-server/watchdog/install-pending")
                  .output.find("\"previous_version\": \"" + cur + "\""),
              std::string::npos);

    // 6. Restarted as Restart=always would: the new version is armed, healthy, promoted.
    ASSERT_TRUE(agent.wait_for_signal_caught(SIGTERM, 30s));
    ASSERT_TRUE(world.restart_daemon(SIGTERM, 60s).has_value()) << logs();
    ASSERT_TRUE(eventually(
        [&] { return agent.stdout_text().find("watchdog.promoted") != std::string::npos; }, 120s))
        << logs();
    const std::string promoted = agent.stdout_text();
    EXPECT_LT(promoted.find("watchdog.arm"), promoted.find("watchdog.healthy")) << logs();
    EXPECT_LT(promoted.find("watchdog.healthy"), promoted.find("watchdog.promoted")) << logs();

    // 7. A package whose binary reports another version, offered this time in a heartbeat
    // response of the command websocket: its stages go out as frames and on NATS; the
    // restart finds the mismatch, rolls back, exits 42, and the next start runs the previous
    // version with the marker set aside.
    rmm_testing::CommandTable(peer, replies, world.signing_key()).wait_answering();
    auto& relay = world.relay();
    ASSERT_TRUE(relay.send_text(nlohmann::json{{"type", "heartbeat_response"},
                                               {"payload",
                                                {{"agentUpdate",
                                                  {{"useApt", true},
                                                   {"latestVersion", mismatched},
                                                   {"packageName", "veltrane-agent-server"}}}}}}
                                    .dump()));
    auto ws_statuses = [&] {
        std::vector<nlohmann::json> out;
        for (const auto& t : relay.text_frames()) {
            auto j = nlohmann::json::parse(t, nullptr, false);
            if (j.is_object() && j.value("type", "") == "update_status")
                out.push_back(j["payload"]);
        }
        return out;
    };
    ASSERT_TRUE(eventually([&] { return ws_statuses().size() >= 3; }, 180s)) << update_logs();
    const auto frames = ws_statuses();
    EXPECT_EQ(frames[0], (nlohmann::json{{"status", "downloading"},
                                         {"fromVersion", next},
                                         {"toVersion", mismatched},
                                         {"errorMessage", nullptr}}));
    EXPECT_EQ(frames[2]["status"], "completed");
    for (int i = 0; i < 3; ++i) {
        auto msg = peer.next(statuses, 30s);
        ASSERT_TRUE(msg.has_value()) << update_logs();
        EXPECT_EQ(std::get<rp::UpdateStatusEvent>(*decode_event(msg->data).event).target_version,
                  "apt:" + mismatched);
    }
    ASSERT_TRUE(agent.wait_for_signal_caught(SIGTERM, 30s));
    ASSERT_TRUE(world.restart_daemon(SIGTERM, 60s).has_value()) << logs();
    EXPECT_EQ(agent.wait_for_exit(240s), 42) << update_logs();
    EXPECT_NE(agent.stdout_text().find("watchdog.version_mismatch"), std::string::npos)
        << update_logs();
    EXPECT_EQ(world.run_in_agent(kInstalled + " version | cut -d' ' -f2").output, next + "\n");
    EXPECT_EQ(world.run_in_agent("dpkg-query -W -f='${Version}' veltrane-agent-server").output,
              next);
    EXPECT_EQ(world
                  .run_in_agent("test -e /var/opt/veltrane/agent-server/watchdog/install-pending; "
                                "echo $?; tail -1 "
                                "/var/opt/veltrane/agent-server/watchdog/rollback-history.json.log")
                  .output.substr(0, 2),
              "1\n");
    ASSERT_TRUE(agent.restart({"daemon"}));
    ASSERT_TRUE(eventually([&] { return world.notify().count("READY=1") >= 3; }, 120s)) << logs();
    EXPECT_EQ(agent.stdout_text().find("watchdog.arm\""), std::string::npos) << logs();

    ASSERT_TRUE(agent.wait_for_signal_caught(SIGTERM, 30s));
    ASSERT_TRUE(agent.signal(SIGTERM));
    EXPECT_EQ(agent.wait_for_exit(60s), 0) << logs();
    fs::remove_all(work);
}

}  // namespace
