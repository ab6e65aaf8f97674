// Firewall change sessions end to end: the real binary in a private namespace with the
// iptables engine, signed commands through nats-server, revert notices as events. The
// extended heartbeat lists a rule planted before the start; an unconfirmed change is rolled
// back by its timer, a confirmed one persisted, a reverted one reported "manual"; a change
// that cuts the agent's own link is undone by itself; pending changes outlive a restart
// with their deadlines, and one that runs out afterwards leaves the saved rules too; bad input is
// refused before anything runs, and a rule with an empty chain and loosely spelled action and
// protocol is added as an allowing INPUT rule.
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <rmm_protocol/agent_event.hpp>
#include <rmm_protocol/codec.hpp>
#include <rmm_testing/agent_world.hpp>
#include <rmm_testing/command_table.hpp>
#include <rmm_testing/eventually.hpp>
#include <rmm_testing/handler_call.hpp>
#include <rmm_testing/net_ns.hpp>

#include "veltrane_agent_server/daemon/wiring.hpp"
#include "veltrane_agent_server/settings.hpp"

namespace {

namespace rp = rmm_protocol;
using namespace std::chrono_literals;
using rmm_testing::AgentWorld;
using rmm_testing::Sign;

constexpr const char* kPlanted = "iptables -A INPUT -s 192.0.2.77/32 -j DROP";

using rmm_testing::eventually;

std::optional<rp::AgentEvent> decode_event(const std::string& data) {
    auto e = rp::codec::decode<rp::AgentEvent>(
        rp::ByteSpan(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
    if (!e) return std::nullopt;
    return *e;
}

class FirewallWorld {
  public:
    explicit FirewallWorld(AgentWorld& world)
        : world_(world),
          replies_(world.peer().subscribe(AgentWorld::subject("reply.>"))),
          reverted_(world.peer().subscribe(AgentWorld::subject("event.firewall.reverted"))),
          table_(world.peer(), replies_, world.signing_key()) {}

    // Sends one signed command and returns its reply.
    rp::CommandReply send(rp::command_envelope::Command cmd, std::chrono::seconds limit = 60s) {
        const std::string cid = "fw-" + std::to_string(++n_);
        auto env =
            rmm_testing::command_envelope("fw-id-" + std::to_string(n_), cid, std::move(cmd));
        world_.peer().publish(rmm_testing::command_subject(), table_.signed_bytes(env, Sign::Key));
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            auto m = world_.peer().next(replies_, 1s);
            if (!m) continue;
            auto reply = rmm_testing::decode_reply(m->data);
            if (reply.correlation_id == cid) return reply;
        }
        rp::CommandReply none;
        none.error_message = "no reply to " + cid;
        return none;
    }
    // The next revert notice within `limit`.
    std::optional<rp::AgentFirewallRevertedEvent> reverted(std::chrono::milliseconds limit) {
        auto m = world_.peer().next(reverted_, limit);
        if (!m) return std::nullopt;
        auto e = decode_event(m->data);
        if (!e || !e->event) return std::nullopt;
        if (auto* r = std::get_if<rp::AgentFirewallRevertedEvent>(&*e->event)) return *r;
        return std::nullopt;
    }
    std::string iptables() {
        // Without the dated comments and the packet counters.
        return world_.run_in_agent("iptables-save | grep -v '^#' | sed 's/ \\[[0-9]*:[0-9]*\\]$//'")
            .output;
    }
    rmm_testing::CommandTable& table() { return table_; }

  private:
    AgentWorld& world_;
    std::size_t replies_;
    std::size_t reverted_;
    rmm_testing::CommandTable table_;
    int n_ = 0;
};

rp::CmdFirewallApply apply(std::string session, std::uint32_t seconds, std::string port,
                           std::string action = "ALLOW") {
    rp::CmdFirewallApply cmd;
    cmd.session_id = std::move(session);
    cmd.operation = "add";
    rp::FirewallRule rule;
    rule.chain = "INPUT";
    rule.action = std::move(action);
    rule.protocol = "tcp";
    rule.port = std::move(port);
    rule.comment = "e2e";
    cmd.rule = rule;
    cmd.auto_revert_seconds = seconds;
    return cmd;
}

TEST(FirewallEndToEnd, CollectApplyExpireConfirmRevertLockoutRestartRefuse) {
    RMM_SKIP_WITHOUT_NAMESPACES();
    if (auto why = rmm_testing::enter_private_netns()) GTEST_FAIL() << *why;

    rmm_testing::AgentWorldOptions options;
    options.program = VAS_BINARY;
    options.overlays = {"/etc"};
    options.setup = {"mkdir -p /etc/iptables", kPlanted};
    AgentWorld world(options);
    auto& peer = world.peer();
    auto& agent = world.agent();
    const std::size_t extended = peer.subscribe(AgentWorld::subject("event.heartbeat.extended"));
    FirewallWorld fw(world);
    ASSERT_TRUE(world.start());
    auto logs = [&] {
        return "--- stdout\n" + agent.stdout_text() + "--- stderr\n" + agent.stderr_text();
    };
    ASSERT_TRUE(world.notify().wait_for("READY=1", 120s)) << logs();

    // 1. Collect: the start-up extended heartbeat carries the planted rule. A heartbeat is
    // given up after 10 s; on a busy machine the extended one's collection can take longer,
    // and then the agent says so and the next one comes only with its period.
    std::optional<rmm_testing::PeerMessage> hb;
    bool given_up = false;
    const auto hb_until = std::chrono::steady_clock::now() + 90s;
    while (!hb && !given_up && std::chrono::steady_clock::now() < hb_until) {
        hb = peer.next(extended, 1s);
        given_up = agent.stdout_text().find(
                       R"("event":"heartbeat.emit.timeout","tier":"heartbeat_extended")") !=
                   std::string::npos;
    }
    ASSERT_TRUE(hb || given_up) << logs();
    if (hb) {
        auto event = decode_event(hb->data);
        ASSERT_TRUE(event && event->event);
        auto* ext = std::get_if<rp::HeartbeatExtendedEvent>(&*event->event);
        ASSERT_NE(ext, nullptr);
        ASSERT_TRUE(ext->firewall) << logs();
        EXPECT_EQ(ext->firewall->engine, "iptables");
        ASSERT_GE(ext->firewall->rules.size(), 1u);
        EXPECT_EQ(ext->firewall->rules[0].id, "ipt:filter:INPUT:1");
        EXPECT_EQ(ext->firewall->rules[0].source, "192.0.2.77/32");
        EXPECT_EQ(ext->firewall->rules[0].action, "DROP");
        EXPECT_TRUE(ext->firewall->captured_at);
    }

    fw.table().wait_answering();
    const std::string prior = fw.iptables();
    ASSERT_NE(prior.find("192.0.2.77"), std::string::npos) << prior;
    auto collected = fw.send(rp::CmdFirewallCollect{});
    ASSERT_EQ(collected.status, 3) << collected.error_message;
    const auto listing = nlohmann::json::parse(collected.result_json);
    EXPECT_EQ(listing["snapshot"]["engine"], "iptables");
    EXPECT_EQ(listing["snapshot"]["rules"][0]["source"], "192.0.2.77/32");

    // 2. Add with a 5 s auto-revert: completed, then "expired", and the prior state.
    const std::string s1 = "11111111-2222-4333-8444-555555555501";
    auto applied = fw.send(apply(s1, 5, "2222"));
    ASSERT_EQ(applied.status, 3) << applied.error_code << " " << applied.error_message << logs();
    const auto result = nlohmann::json::parse(applied.result_json);
    EXPECT_EQ(result["native_id"], "ipt:filter:INPUT:2");
    EXPECT_TRUE(result["applied_at"].is_string());
    EXPECT_NE(fw.iptables().find("--dport 2222"), std::string::npos);
    auto expired = fw.reverted(30s);
    ASSERT_TRUE(expired) << logs();
    EXPECT_EQ(expired->session_id, s1);
    EXPECT_EQ(expired->status, "expired");
    EXPECT_EQ(expired->message, std::nullopt);
    EXPECT_EQ(fw.iptables(), prior);

    // 3. Confirm writes rules.v4; revert sends "manual".
    const std::string s2 = "11111111-2222-4333-8444-555555555502";
    ASSERT_EQ(fw.send(apply(s2, 60, "2223")).status, 3);
    auto confirmed = fw.send(rp::CmdFirewallConfirm{s2});
    ASSERT_EQ(confirmed.status, 3) << confirmed.error_message;
    EXPECT_EQ(confirmed.result_json.rfind("{\"persisted_at\":\"", 0), 0u);
    EXPECT_NE(world.run_in_agent("cat /etc/iptables/rules.v4").output.find("--dport 2223"),
              std::string::npos);
    const std::string confirmed_state = fw.iptables();
    const std::string s3 = "11111111-2222-4333-8444-555555555503";
    ASSERT_EQ(fw.send(apply(s3, 60, "2224")).status, 3);
    auto reverted = fw.send(rp::CmdFirewallRevert{s3});
    ASSERT_EQ(reverted.status, 3) << reverted.error_message;
    EXPECT_EQ(reverted.result_json.rfind("{\"reverted_at\":\"", 0), 0u);
    auto manual = fw.reverted(30s);
    ASSERT_TRUE(manual);
    EXPECT_EQ(manual->session_id, s3);
    EXPECT_EQ(manual->status, "manual");
    EXPECT_EQ(fw.iptables(), confirmed_state);
    auto again = fw.send(rp::CmdFirewallRevert{s3});
    EXPECT_EQ(again.error_code, "FIREWALL_REVERT_FAILED");
    EXPECT_EQ(again.error_message, "session not active");

    // 4. Lock-out: the agent's own link (nats-server's websocket port) is dropped; the
    // timer undoes it, the link returns by itself and the next command is answered.
    const std::string s4 = "11111111-2222-4333-8444-555555555504";
    const auto cut_at = std::chrono::steady_clock::now();
    auto cut = fw.send(apply(s4, 10, std::to_string(world.nats().ws_port()), "DROP"), 120s);
    EXPECT_EQ(cut.status, 3) << cut.error_message << logs();
    // The reply itself was held by the cut until the timer restored the rules.
    EXPECT_GE(std::chrono::steady_clock::now() - cut_at, 5s);
    auto back = fw.reverted(180s);
    ASSERT_TRUE(back) << logs();
    EXPECT_EQ(back->session_id, s4);
    EXPECT_EQ(back->status, "expired");
    fw.table().wait_answering(400);
    fw.table().expect_marker_answered("after-lockout");
    EXPECT_EQ(fw.iptables(), confirmed_state);

    // 5. Restart: pending changes stay pending with their deadlines. The one with the
    // nearer deadline runs out after the restart; the other is confirmed, and the saved
    // rules, which held both, are written again without the expired one.
    const std::string s5 = "11111111-2222-4333-8444-555555555505";
    const std::string s8 = "11111111-2222-4333-8444-555555555508";
    ASSERT_EQ(fw.send(apply(s5, 600, "2225")).status, 3);
    ASSERT_EQ(fw.send(apply(s8, 90, "2227")).status, 3);
    const auto s8_applied = std::chrono::steady_clock::now();
    ASSERT_TRUE(world.restart_daemon(SIGKILL, 60s)) << logs();
    ASSERT_TRUE(eventually(
        [&] { return agent.stdout_text().find("daemon.nats.up") != std::string::npos; }, 90s))
        << logs();
    const auto out = agent.stdout_text();
    const auto kept_at = out.find("firewall.session.pending_at_start");
    ASSERT_NE(kept_at, std::string::npos) << logs();
    EXPECT_LT(kept_at, out.find("daemon.nats.up"));
    EXPECT_EQ(out.find("firewall.session.restored_at_start"), std::string::npos) << logs();
    fw.table().wait_answering(400);
    const auto live = fw.iptables();
    EXPECT_NE(live.find("--dport 2225"), std::string::npos) << live;
    if (std::chrono::steady_clock::now() - s8_applied < 80s) {
        EXPECT_NE(live.find("--dport 2227"), std::string::npos) << live;
    }
    auto kept = fw.send(rp::CmdFirewallConfirm{s5});
    ASSERT_EQ(kept.status, 3) << kept.error_message << logs();
    auto queued = fw.reverted(150s);
    ASSERT_TRUE(queued) << logs();
    EXPECT_EQ(queued->session_id, s8);
    EXPECT_EQ(queued->status, "expired");
    EXPECT_GE(std::chrono::steady_clock::now() - s8_applied, 85s);
    const auto saved = world.run_in_agent("cat /etc/iptables/rules.v4").output;
    EXPECT_NE(saved.find("--dport 2225"), std::string::npos) << saved;
    EXPECT_EQ(saved.find("--dport 2227"), std::string::npos) << saved;
    const std::string after_restart = fw.iptables();
    EXPECT_EQ(after_restart.find("--dport 2227"), std::string::npos) << after_restart;
    auto late = fw.send(rp::CmdFirewallConfirm{s8});
    EXPECT_EQ(late.error_code, "FIREWALL_CONFIRM_FAILED");
    EXPECT_EQ(late.error_message, "session not active or already finalized");

    // 6. Refused before anything changes.
    struct Row {
        rp::CmdFirewallApply cmd;
        std::string code;
        std::string message;
    };
    auto edit = [](rp::CmdFirewallApply c, auto fn) {
        fn(*c.rule);
        return c;
    };
    const std::string s6 = "11111111-2222-4333-8444-555555555506";
    const std::vector<Row> rows = {
        {apply("11111111_2222_4333_8444_555555555506", 5, "22"), "VALIDATION_ERROR",
         "session_id must be a canonical UUID"},
        {edit(apply(s6, 5, "22"), [](rp::FirewallRule& r) { r.source = "-s 0/0"; }),
         "VALIDATION_ERROR", "invalid firewall rule: source: must not start with '-'"},
        {edit(apply(s6, 5, "22;reboot"), [](rp::FirewallRule&) {}), "VALIDATION_ERROR",
         "invalid firewall rule: port: only digits and , - : separators allowed"},
        {edit(apply(s6, 5, "22"), [](rp::FirewallRule& r) { r.comment = "x\" -j ACCEPT"; }),
         "VALIDATION_ERROR", "invalid firewall rule: comment: contains a disallowed character"},
    };
    for (const auto& row : rows) {
        auto reply = fw.send(row.cmd);
        EXPECT_EQ(reply.status, 5) << row.message;
        EXPECT_EQ(reply.error_code, row.code);
        EXPECT_EQ(reply.error_message, row.message);
        EXPECT_FALSE(reply.retryable);
    }
    auto bad_confirm = fw.send(rp::CmdFirewallConfirm{"nope"});
    EXPECT_EQ(bad_confirm.error_code, "VALIDATION_ERROR");
    EXPECT_EQ(fw.iptables(), after_restart);
    EXPECT_FALSE(std::filesystem::exists(
        world.agent_path("/var/lib/veltrane-agent/firewall-snapshots/" + s6 + ".snap")));

    // 7. A rule left at the wire defaults (empty chain) with texts outside the vocabulary's
    // exact spelling: an allowing INPUT rule for tcp.
    const std::string s7 = "11111111-2222-4333-8444-555555555507";
    auto loose = edit(apply(s7, 60, "2226", "ACCEPT"), [](rp::FirewallRule& r) {
        r.chain = "";
        r.protocol = "TCP";
    });
    auto added = fw.send(loose);
    ASSERT_EQ(added.status, 3) << added.error_code << " " << added.error_message;
    EXPECT_NE(fw.iptables().find("-A INPUT -p tcp -m tcp --dport 2226 -m comment --comment e2e "
                                 "-j ACCEPT"),
              std::string::npos)
        << fw.iptables();
    ASSERT_EQ(fw.send(rp::CmdFirewallRevert{s7}).status, 3);
    EXPECT_EQ(fw.iptables(), after_restart);

    ASSERT_TRUE(agent.signal(SIGTERM));
    EXPECT_TRUE(agent.wait_for_exit(60s));
}

// The daemon's own wiring in a private network namespace: the extended heartbeat's listing
// taken right after an apply shows the rule just applied, and the one after its revert no
// longer does, however soon one follows the other.
TEST(FirewallEndToEnd, AHeartbeatListingRightAfterAChangeShowsIt) {
    RMM_SKIP_WITHOUT_NAMESPACES();
    if (auto why = rmm_testing::enter_private_netns()) GTEST_FAIL() << *why;
    const auto dir =
        std::filesystem::temp_directory_path() / ("fw-wiring-" + std::to_string(::getpid()));
    auto settings = std::make_shared<veltrane_agent_server::AgentSettings>();
    settings->paths.firewall_snapshot_dir = dir;
    auto runtime = rmm_base::rt::Runtime::create();
    ASSERT_TRUE(runtime);
    auto w = veltrane_agent_server::cli::daemon::wire_daemon(settings, (*runtime)->executor());
    ASSERT_EQ(w.link->heartbeat_collectors.rows()[0].name, "firewall");
    const auto& row = w.link->heartbeat_collectors.rows()[0];
    // The ports of the INPUT rules the heartbeat's listing carries.
    auto listed_ports = [&] {
        rp::HeartbeatInventoryEvent hb;
        hb.extended.emplace();
        auto write = row.collect();
        EXPECT_TRUE(write);
        if (write) (*write)(hb);
        std::vector<std::string> ports;
        EXPECT_TRUE(hb.extended->firewall);
        if (hb.extended->firewall)
            for (const auto& r : hb.extended->firewall->rules) ports.push_back(r.port.value_or(""));
        return ports;
    };
    ASSERT_EQ(std::system(kPlanted), 0);
    EXPECT_EQ(listed_ports(), std::vector<std::string>{""});
    const std::string session = "11111111-2222-4333-8444-555555555509";
    auto applied =
        rmm_testing::run_command(**runtime, w.link->handlers, apply(session, 600, "2228"));
    ASSERT_EQ(applied.status, 3) << applied.error_message;
    EXPECT_EQ(listed_ports(), (std::vector<std::string>{"", "2228"}));
    auto reverted =
        rmm_testing::run_command(**runtime, w.link->handlers, rp::CmdFirewallRevert{session});
    ASSERT_EQ(reverted.status, 3) << reverted.error_message;
    EXPECT_EQ(listed_ports(), std::vector<std::string>{""});
    std::filesystem::remove_all(dir);
}

// Files planted among the session records in place of records and snapshots (FIFOs, links
// to /dev/zero) hold nothing up: the daemon starts, each is set aside with a warning, and
// the session whose snapshot is a FIFO is reported as an error once the link is up.
TEST(FirewallEndToEnd, PlantedSpecialFilesAmongTheRecordsDoNotHoldTheStart) {
    RMM_SKIP_WITHOUT_NAMESPACES();
    if (auto why = rmm_testing::enter_private_netns()) GTEST_FAIL() << *why;
    const std::string dir = "/var/lib/veltrane-agent/firewall-snapshots/";
    const std::string late = "11111111-2222-4333-8444-5555555555e1";
    rmm_testing::AgentWorldOptions options;
    options.program = VAS_BINARY;
    options.overlays = {"/etc"};
    options.setup = {
        "mkdir -p " + dir,
        "mkfifo " + dir + "11111111-2222-4333-8444-5555555555a1.session",
        "ln -s /dev/zero " + dir + "11111111-2222-4333-8444-5555555555b1.session",
        "mkfifo " + dir + "11111111-2222-4333-8444-5555555555c1.confirmed",
        "ln -s /dev/zero " + dir + "11111111-2222-4333-8444-5555555555d1.confirmed",
        // A session whose deadline has passed, its snapshot a FIFO.
        "printf 'engine=1\\ndeadline=1\\nseq=5\\n' > " + dir + late + ".session",
        "mkfifo " + dir + late + ".snap",
    };
    AgentWorld world(options);
    auto& agent = world.agent();
    FirewallWorld fw(world);
    ASSERT_TRUE(world.start());
    auto logs = [&] {
        return "--- stdout\n" + agent.stdout_text() + "--- stderr\n" + agent.stderr_text();
    };
    ASSERT_TRUE(world.notify().wait_for("READY=1", 120s)) << logs();
    auto error = fw.reverted(60s);
    ASSERT_TRUE(error) << logs();
    EXPECT_EQ(error->session_id, late);
    EXPECT_EQ(error->status, "error");
    EXPECT_EQ(error->message, "read snapshot: not a regular file");
    const auto out = agent.stdout_text();
    std::size_t skipped = 0;
    for (auto at = out.find("firewall.session.record_skipped"); at != std::string::npos;
         at = out.find("firewall.session.record_skipped", at + 1))
        ++skipped;
    EXPECT_GE(skipped, 4u) << logs();
    ASSERT_TRUE(agent.signal(SIGTERM));
    EXPECT_TRUE(agent.wait_for_exit(60s));
}

}  // namespace
