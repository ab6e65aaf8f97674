// The conversions, the result JSONs, the command handlers' checks, the refused forms of
// the adapters (no program runs), url decoding and the snapshot store.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <limits>
#include <set>

#include <nlohmann/json.hpp>
#include <rmm_agent_api/link.hpp>
#include <rmm_agent_api/time_source.hpp>
#include <rmm_base/log.hpp>
#include <rmm_base/rt.hpp>
#include <rmm_protocol/codec.hpp>
#include <rmm_testing/handler_call.hpp>

#include "platform_host.hpp"
#include "rmm_firewall/commands.hpp"

namespace fr = rmm_common::firewall;
namespace api = rmm_agent_api;
namespace rt = rmm_base::rt;
namespace fs = std::filesystem;
using fr::FirewallAction;
using fr::FirewallChain;
using fr::FirewallEngineKind;
using fr::FirewallProtocol;
using rmm_firewall::FirewallRule;

namespace {

// Records every program; canned outputs by "program arg…", others cannot be started.
class RecordingRunner final : public api::FirewallRunner {
  public:
    std::map<std::string, api::FirewallCommandOutput> replies;
    std::vector<std::string> ran;
    tl::expected<api::FirewallCommandOutput, std::string> run(
        const api::FirewallCommand& c) override {
        std::string key = c.program;
        for (const auto& a : c.args) key += " " + a;
        ran.push_back(key);
        EXPECT_EQ(c.c_locale, c.program != "which") << key;
        if (auto it = replies.find(key); it != replies.end()) return it->second;
        return tl::unexpected(std::string("No such file or directory (os error 2)"));
    }
};

rmm_protocol::FirewallRule wire(std::string chain, std::string action,
                                std::optional<std::string> protocol = std::nullopt) {
    rmm_protocol::FirewallRule p;
    p.chain = std::move(chain);
    p.action = std::move(action);
    p.protocol = std::move(protocol);
    return p;
}

TEST(FirewallConversion, WireRuleToRecordAndBack) {
    // Unknown texts fall back as the wire rule's vocabulary says (chain INPUT, action ALLOW,
    // no protocol); the known texts are read with ASCII case ignored.
    struct Case {
        std::string chain, action;
        std::optional<std::string> protocol;
        FirewallChain want_chain;
        FirewallAction want_action;
        std::optional<FirewallProtocol> want_protocol;
    };
    using C = FirewallChain;
    using A = FirewallAction;
    using P = FirewallProtocol;
    const std::vector<Case> cases = {
        {"INPUT", "ALLOW", std::nullopt, C::Input, A::Allow, std::nullopt},
        {"OUTPUT", "DROP", "any", C::Output, A::Drop, P::Any},
        {"FORWARD", "REJECT", "tcp", C::Forward, A::Reject, P::Tcp},
        {"NAT_PRE", "LOG", "udp", C::NatPre, A::Log, P::Udp},
        {"NAT_POST", "RETURN", "icmp", C::NatPost, A::Return, P::Icmp},
        {"", "", std::nullopt, C::Input, A::Allow, std::nullopt},
        {"PREROUTING", "ACCEPT", "sctp", C::Input, A::Allow, std::nullopt},
        {"input", "Drop", "TCP", C::Input, A::Drop, P::Tcp},
        {"nat_post", "reject", "Udp", C::NatPost, A::Reject, P::Udp},
        {"OUTPUT ", "DENY", "", C::Input, A::Allow, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto r = rmm_firewall::proto_to_rule(wire(c.chain, c.action, c.protocol));
        const std::string what =
            "'" + c.chain + "' '" + c.action + "' '" + c.protocol.value_or("(absent)") + "'";
        EXPECT_EQ(r.chain, c.want_chain) << what;
        EXPECT_EQ(r.action, c.want_action) << what;
        EXPECT_EQ(r.protocol, c.want_protocol) << what;
        EXPECT_EQ(r.conn_state, std::nullopt) << what;  // an empty list is absent
    }

    FirewallRule rec;
    rec.id = "ipt:filter:INPUT:1";
    rec.chain = FirewallChain::NatPre;
    rec.action = FirewallAction::Log;
    rec.source = "";
    rec.conn_state = {{"NEW"}};
    rec.raw = "-A PREROUTING -j LOG";
    auto p = rmm_firewall::rule_to_proto(rec);
    EXPECT_EQ(p.chain, "NAT_PRE");
    EXPECT_EQ(p.action, "LOG");
    EXPECT_EQ(p.protocol, std::nullopt);
    EXPECT_EQ(p.source, "");  // present though empty
    EXPECT_EQ(p.conn_state, std::vector<std::string>{"NEW"});
    rec.protocol = FirewallProtocol::Any;
    rec.conn_state.reset();
    p = rmm_firewall::rule_to_proto(rec);
    EXPECT_EQ(p.protocol, "any");
    EXPECT_TRUE(p.conn_state.empty());
}

TEST(FirewallConversion, ResultJsons) {
    fr::FirewallSnapshot snap;
    snap.engine = FirewallEngineKind::Nftables;
    snap.collected_at = "2026-01-02T03:04:05+00:00";
    snap.default_policies.input = FirewallAction::Drop;
    FirewallRule rule;
    rule.id = "nft:inet:filter:input:4";
    rule.raw = "tcp dport 22 accept # handle 4";
    rule.port = "22";
    rule.protocol = FirewallProtocol::Tcp;
    snap.rules.push_back(rule);
    snap.rule_count = 1;
    EXPECT_EQ(
        rmm_firewall::collect_result_json(snap),
        R"({"snapshot":{"collected_at":"2026-01-02T03:04:05+00:00","default_policies_json":"{\"INPUT\":\"DROP\"}","engine":"nftables","raw_output":null,"rule_count":1,"rules":[{"action":"ALLOW","chain":"INPUT","comment":null,"conn_state":[],"destination":null,"id":"nft:inet:filter:input:4","interface_in":null,"interface_out":null,"port":"22","protocol":"tcp","raw":"tcp dport 22 accept # handle 4","source":null}]}})");
    EXPECT_EQ(rmm_firewall::apply_result_json({"2026-01-02T03:04:05+00:00", std::nullopt}),
              R"({"applied_at":"2026-01-02T03:04:05+00:00","native_id":null})");
    EXPECT_EQ(rmm_firewall::apply_result_json({"t", "ufw:3"}),
              R"({"applied_at":"t","native_id":"ufw:3"})");

    auto runner = std::make_shared<RecordingRunner>();
    runner->replies = {
        {"which iptables", {"", "", true}},
        {"iptables-save", {"*filter\n:INPUT DROP [0:0]\n-A INPUT -j ACCEPT\n", "", true}}};
    auto payload =
        rmm_firewall::collect_firewall_snapshot_for_heartbeat(fwtest::platform_host(runner));
    ASSERT_TRUE(payload);
    EXPECT_EQ(payload->engine, "iptables");
    EXPECT_EQ(payload->default_policies_json, R"({"INPUT":"DROP"})");
    EXPECT_EQ(payload->rule_count, 1u);
    ASSERT_EQ(payload->rules.size(), 1u);
    EXPECT_EQ(payload->rules[0].id, "ipt:filter:INPUT:1");
    EXPECT_TRUE(payload->captured_at) << fr::rfc3339_now();
    EXPECT_FALSE(rmm_firewall::collect_firewall_snapshot_for_heartbeat(
        fwtest::platform_host(std::make_shared<RecordingRunner>())));
}

// ---- handlers ---------------------------------------------------------------------------

class Handlers : public ::testing::Test {
  protected:
    void SetUp() override {
        runtime_ = std::move(*rt::Runtime::create());
        dir_ = fs::temp_directory_path() / ("fw-handlers-" + std::to_string(::getpid()));
        runner_ = std::make_shared<RecordingRunner>();
        feature_ = rmm_firewall::make_firewall_feature(
            runtime_->executor(), {.snapshot_dir = dir_, .host = fwtest::platform_host(runner_)});
        rmm_firewall::register_handlers(registry_, feature_.dispatch);
    }
    void TearDown() override { fs::remove_all(dir_); }

    template <class Cmd>
    rmm_protocol::CommandReply send(Cmd cmd) {
        return rmm_testing::run_command(*runtime_, registry_, std::move(cmd));
    }

    std::unique_ptr<rt::Runtime> runtime_;
    fs::path dir_;
    std::shared_ptr<RecordingRunner> runner_;
    rmm_firewall::FirewallFeature feature_;
    rmm_agent_api::HandlerRegistry registry_;
};

constexpr const char* kUuid = "0b6f3c2e-1a2b-4c3d-8e9f-0a1b2c3d4e5f";

TEST_F(Handlers, BadInputIsRejectedBeforeAnythingRuns) {
    struct Case {
        rmm_protocol::CmdFirewallApply cmd;
        std::string message;
    };
    auto apply = [](std::string id, std::optional<rmm_protocol::FirewallRule> rule) {
        rmm_protocol::CmdFirewallApply c;
        c.session_id = std::move(id);
        c.operation = "add";
        c.rule = std::move(rule);
        return c;
    };
    auto with = [](auto edit) {
        auto r = wire("INPUT", "ALLOW", "tcp");
        edit(r);
        return r;
    };
    const std::vector<Case> cases = {
        {apply("0b6f3c2e_1a2b_4c3d_8e9f_0a1b2c3d4e5f", wire("INPUT", "ALLOW")),
         "session_id must be a canonical UUID"},
        {apply("", std::nullopt), "session_id must be a canonical UUID"},
        {apply(kUuid, with([](auto& r) { r.source = "-1.2.3.4"; })),
         "invalid firewall rule: source: must not start with '-'"},
        {apply(kUuid, with([](auto& r) { r.port = "70000"; })),
         "invalid firewall rule: port: port out of range"},
        {apply(kUuid, with([](auto& r) { r.interface_in = "eth0;reboot"; })),
         "invalid firewall rule: interfaceIn: invalid interface-name character"},
        {apply(kUuid, with([](auto& r) {
                   r.conn_state = {"NEW", "bogus"};
               })),
         "invalid firewall rule: connState: unknown ct state 'bogus'"},
        {apply(kUuid, with([](auto& r) { r.comment = "a\"; rm -rf /"; })),
         "invalid firewall rule: comment: contains a disallowed character"},
    };
    for (const auto& c : cases) {
        const auto reply = send(c.cmd);
        EXPECT_EQ(reply.status, 5) << c.message;
        EXPECT_EQ(reply.error_code, "VALIDATION_ERROR") << c.message;
        EXPECT_EQ(reply.error_message, c.message);
        EXPECT_FALSE(reply.retryable);
        EXPECT_EQ(reply.correlation_id, "corr-1");
    }
    rmm_protocol::CmdFirewallConfirm confirm;
    confirm.session_id = "not-a-uuid";
    EXPECT_EQ(send(confirm).error_message, "session_id must be a canonical UUID");
    EXPECT_TRUE(runner_->ran.empty());
    EXPECT_FALSE(fs::exists(dir_));

    // Unknown sessions, a host without engine.
    confirm.session_id = std::string(" ") + kUuid + " ";
    auto r = send(confirm);
    EXPECT_EQ(r.error_code, "FIREWALL_CONFIRM_FAILED");
    EXPECT_EQ(r.error_message, "session not active or already finalized");
    rmm_protocol::CmdFirewallRevert revert;
    revert.session_id = kUuid;
    r = send(revert);
    EXPECT_EQ(r.error_code, "FIREWALL_REVERT_FAILED");
    EXPECT_EQ(r.error_message, "session not active");
    r = send(rmm_protocol::CmdFirewallCollect{});
    EXPECT_EQ(r.error_code, "FIREWALL_COLLECT_FAILED");
    EXPECT_EQ(r.error_message, "no supported firewall engine detected");
    r = send(apply(kUuid, wire("INPUT", "ALLOW")));
    EXPECT_EQ(r.error_code, "FIREWALL_APPLY_FAILED");
    EXPECT_EQ(r.error_message, "no firewall engine detected");
}

TEST_F(Handlers, OversizedSnapshotFailsTheApplyBeforeAnyChange) {
    runner_->replies = {{"which iptables", {"", "", true}},
                        {"iptables-save", {std::string(102401, 'x'), "", true}}};
    rmm_protocol::CmdFirewallApply cmd;
    cmd.session_id = kUuid;
    cmd.operation = "add";
    cmd.rule = wire("INPUT", "ALLOW");
    const auto reply = send(cmd);
    EXPECT_EQ(reply.error_code, "FIREWALL_APPLY_FAILED");
    EXPECT_EQ(reply.error_message,
              "write snapshot: snapshot of 102401 bytes exceeds the 102400-byte limit");
    for (const auto& c : runner_->ran) EXPECT_EQ(c.rfind("iptables -t", 0), std::string::npos) << c;
}

// ---- adapters: the refused forms run no program ---------------------------------------

TEST(FirewallAdapters, RefusedFormsRunNoProgram) {
    struct Case {
        FirewallEngineKind engine;
        std::function<tl::expected<void, std::string>(rmm_firewall::FirewallEngineAdapter&)> op;
        std::string error;
    };
    auto add = [](auto edit) {
        return [edit](rmm_firewall::FirewallEngineAdapter& a) -> tl::expected<void, std::string> {
            FirewallRule r;
            edit(r);
            auto id = a.add(r);
            if (!id) return tl::unexpected(id.error());
            return {};
        };
    };
    auto del = [](const std::string& id) {
        return [id](rmm_firewall::FirewallEngineAdapter& a) { return a.remove(id); };
    };
    using E = FirewallEngineKind;
    const std::vector<Case> cases = {
        {E::Ufw, add([](FirewallRule& r) { r.chain = FirewallChain::NatPre; }),
         "UFW supports only INPUT/OUTPUT/FORWARD"},
        {E::Ufw, add([](FirewallRule& r) { r.action = FirewallAction::Log; }),
         "UFW supports only allow/deny/reject"},
        {E::Ufw, del("ipt:filter:INPUT:1"), "bad id"},
        {E::Iptables, del("ipt:filter:INPUT"), "bad id"},
        {E::Iptables, del("ip6t:filter:INPUT:1"), "bad id"},
        {E::Iptables, del("ipt:filter:INPUT:1:2"), "bad id"},
        {E::Nftables, del("nft:inet:filter:input"), "bad id"},
        {E::Nftables, del("nft:foo:filter:input:1"), "bad id: family"},
        {E::Nftables, del("nft:inet:filter:in put:1"), "bad id: table/chain"},
        {E::Nftables, del("nft:inet:filter:input:x"), "bad id: handle"},
        {E::Nftables, add([](FirewallRule& r) { r.chain = FirewallChain::NatPost; }),
         "nft adapter: NAT chains require explicit NAT table (deferred)"},
        {E::Nftables, add([](FirewallRule& r) {
             r.port = "22";
             r.protocol = FirewallProtocol::Any;
         }),
         "nft adapter: port requires tcp/udp"},
        {E::Nftables, add([](FirewallRule& r) { r.port = "22"; }),
         "nft adapter: port requires tcp/udp"},
        {E::Firewalld, del("fd:public:port:1"), "bad id"},
        {E::Firewalld, del("fd:public:svc:2"), "bad id"},
        {E::Firewalld, del("fd:public:rich"), "bad id"},
    };
    for (const auto& c : cases) {
        auto runner = std::make_shared<RecordingRunner>();
        auto adapter = rmm_firewall::select_adapter(c.engine, runner);
        ASSERT_TRUE(adapter);
        auto r = c.op(*adapter);
        ASSERT_FALSE(r) << c.error;
        EXPECT_EQ(r.error(), c.error);
        EXPECT_TRUE(runner->ran.empty()) << c.error << ": " << runner->ran.front();
    }
    EXPECT_EQ(rmm_firewall::select_adapter(E::None, std::make_shared<RecordingRunner>()), nullptr);

    // The ufw words: "to any port" makes a destination-port rule.
    auto runner = std::make_shared<RecordingRunner>();
    runner->replies = {{"ufw status numbered", {"[ 1] 22/tcp  ALLOW IN  Anywhere\n", "", true}},
                       {"ufw allow in to any port 22 proto tcp comment ssh", {"", "", true}}};
    FirewallRule ssh;
    ssh.source = "any";
    ssh.port = "22";
    ssh.protocol = FirewallProtocol::Tcp;
    ssh.comment = "ssh";
    auto id = rmm_firewall::select_adapter(E::Ufw, runner)->add(ssh);
    ASSERT_TRUE(id) << id.error();
    EXPECT_EQ(*id, "ufw:1");  // no new entry in the canned listing: the highest
    ssh.protocol = FirewallProtocol::Icmp;
    runner->replies["ufw allow in to any port 22 comment ssh"] = {"", "", true};
    EXPECT_TRUE(rmm_firewall::select_adapter(E::Ufw, runner)->add(ssh));
}

// The parts of an accepted id reach the engine as they stand; the engine refuses what names
// no rule.
TEST(FirewallAdapters, DeleteIdsReachTheEngineAsGiven) {
    using E = FirewallEngineKind;
    struct Case {
        E engine;
        std::string id;
        std::string command;
    };
    const std::vector<Case> cases = {
        {E::Ufw, "ufw:", "ufw --force delete "},
        {E::Ufw, "ufw:1 2", "ufw --force delete 1 2"},
        {E::Iptables, "ipt:mangle:PREROUTING:1", "iptables -t mangle -D PREROUTING 1"},
        {E::Iptables, "ipt:filter:-F:1x", "iptables -t filter -D -F 1x"},
        {E::Nftables, "nft:ip:my-table:in_put:+7", "nft delete rule ip my-table in_put handle +7"},
        {E::Firewalld, "fd:public:rich:7", "firewall-cmd --remove-rich-rule 7 --zone public"},
        {E::Firewalld, "fd:pub;lic:rich:rule%20family=%22ipv4%22%20accept;%20x:y",
         "firewall-cmd --remove-rich-rule rule family=\"ipv4\" accept; x:y --zone pub;lic"},
    };
    for (const auto& c : cases) {
        auto runner = std::make_shared<RecordingRunner>();
        runner->replies[c.command] = {"", "", true};
        auto r = rmm_firewall::select_adapter(c.engine, runner)->remove(c.id);
        EXPECT_TRUE(r) << c.id << ": " << (r ? "" : r.error());
        EXPECT_EQ(runner->ran, std::vector<std::string>{c.command}) << c.id;
    }
}

TEST(FirewallAdapters, UrlDecodeAndRichEncode) {
    EXPECT_EQ(rmm_firewall::url_decode("%41%4a%4A"), "AJJ");
    EXPECT_EQ(rmm_firewall::url_decode("100%"), "100%");
    EXPECT_EQ(rmm_firewall::url_decode("%4"), "%4");
    EXPECT_EQ(rmm_firewall::url_decode("%zz%2"), "%zz%2");
    EXPECT_EQ(rmm_firewall::url_decode("%ff"), "\xef\xbf\xbd");
    const std::string rich = R"(rule family="ipv4" source address="fe80::1" a%b\ accept)";
    EXPECT_EQ(rmm_firewall::rich_encode(rich),
              "rule%20family=%22ipv4%22%20source%20address=%22fe80%3A%3A1%22%20a%25b%5C%20accept");
    EXPECT_EQ(rmm_firewall::url_decode(rmm_firewall::rich_encode(rich)), rich);
}

// ---- snapshot store ---------------------------------------------------------------------

class Store : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("fw-store-" + std::to_string(::getpid())) / "a" / "b";
    }
    void TearDown() override { fs::remove_all(dir_.parent_path().parent_path()); }
    // The file's times set `seconds` before the test's clock (which the sweep is given, so
    // that the day's boundary cannot move between the two readings).
    void age(const fs::path& p, std::int64_t seconds) const {
        const auto t = clock_.unix_seconds() - seconds;
        struct timespec ts[2] = {{t, 0}, {t, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, 0), 0);
    }
    fs::path dir_;
    rmm_agent_api::ManualClock clock_{
        std::chrono::system_clock::time_point{std::chrono::seconds(::time(nullptr))}};
};

TEST_F(Store, WriteReadDeleteModesAndIds) {
    rmm_firewall::SnapshotStore store(dir_);
    const auto old = ::umask(0);
    auto path = store.write_snapshot(kUuid, std::string(102400, 's'));
    ::umask(old);
    ASSERT_TRUE(path) << path.error();
    EXPECT_EQ(*path, dir_ / (std::string(kUuid) + ".snap"));
    EXPECT_EQ(fs::status(dir_).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_EQ(fs::status(*path).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(store.read_snapshot(kUuid)->size(), 102400u);
    auto twice = store.write_snapshot(kUuid, "other");
    EXPECT_EQ(twice.error(), "File exists (os error 17)");
    EXPECT_EQ(store.read_snapshot(kUuid)->size(), 102400u);

    const std::string upper = "0B6F3C2E-1A2B-4C3D-8E9F-0A1B2C3D4E5F";
    auto empty = store.write_snapshot(upper, "");
    ASSERT_TRUE(empty);
    EXPECT_EQ(fs::file_size(*empty), 0u);
    for (const std::string& bad : {std::string(kUuid) + " ", std::string(kUuid).substr(1),
                                   "{" + std::string(kUuid).substr(2) + "}"})
        EXPECT_EQ(store.write_snapshot(bad, "x").error(),
                  "firewall snapshot session_id must be a canonical UUID");
    EXPECT_EQ(store.write_snapshot("1b6f3c2e-1a2b-4c3d-8e9f-0a1b2c3d4e5f", std::string(102401, 'x'))
                  .error(),
              "snapshot of 102401 bytes exceeds the 102400-byte limit");

    EXPECT_TRUE(store.delete_snapshot(kUuid));
    EXPECT_TRUE(store.delete_snapshot(kUuid));
    EXPECT_EQ(store.read_snapshot(kUuid).error(), "No such file or directory (os error 2)");
}

TEST_F(Store, SweepRemovesDayOldEntriesAndSparesPendingSessions) {
    rmm_firewall::SnapshotStore store(dir_);
    EXPECT_TRUE(store.cleanup_expired(&clock_));  // no directory yet
    const std::string pending = "2b6f3c2e-1a2b-4c3d-8e9f-0a1b2c3d4e5f";
    ASSERT_TRUE(store.write_snapshot(pending, "p"));
    ASSERT_TRUE(store.write_session(
        {pending, FirewallEngineKind::Nftables, clock_.unix_seconds() + 86400}));
    ASSERT_TRUE(store.write_snapshot(kUuid, "k"));
    std::ofstream(dir_ / "stray.txt") << "x";
    std::ofstream(dir_ / "fresh.snap") << "x";
    age(dir_ / (pending + ".snap"), 3 * 86400);
    age(dir_ / (pending + ".session"), 3 * 86400);
    age(dir_ / (std::string(kUuid) + ".snap"), 86400);
    age(dir_ / "stray.txt", 86401);
    age(dir_ / "fresh.snap", -3600);
    ASSERT_TRUE(store.cleanup_expired(&clock_));
    EXPECT_TRUE(fs::exists(dir_ / (pending + ".snap")));
    EXPECT_TRUE(fs::exists(dir_ / (pending + ".session")));
    EXPECT_TRUE(fs::exists(dir_ / (std::string(kUuid) + ".snap")));
    EXPECT_FALSE(fs::exists(dir_ / "stray.txt"));
    EXPECT_TRUE(fs::exists(dir_ / "fresh.snap"));

    // A kept confirmed change stays while any session is pending.
    const std::string confirmed = "3b6f3c2e-1a2b-4c3d-8e9f-0a1b2c3d4e5f";
    ASSERT_TRUE(store.write_confirmed({confirmed, 7, FirewallEngineKind::Nftables, "delete",
                                       std::nullopt, "nft:inet:filter:input:4", std::nullopt}));
    age(dir_ / (confirmed + ".confirmed"), 3 * 86400);
    ASSERT_TRUE(store.cleanup_expired(&clock_));
    EXPECT_TRUE(fs::exists(dir_ / (confirmed + ".confirmed")));

    const auto sessions = store.list_sessions();
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_EQ(sessions[0].engine, FirewallEngineKind::Nftables);
    // A session whose timer ran out more than a day ago is swept like any other file.
    ASSERT_TRUE(store.delete_session(pending));
    ASSERT_TRUE(store.write_session(
        {pending, FirewallEngineKind::Nftables, clock_.unix_seconds() - 2 * 86400}));
    age(dir_ / (pending + ".session"), 2 * 86400);
    ASSERT_TRUE(store.cleanup_expired(&clock_));
    EXPECT_FALSE(fs::exists(dir_ / (pending + ".snap")));
    EXPECT_FALSE(fs::exists(dir_ / (pending + ".session")));
    EXPECT_FALSE(fs::exists(dir_ / (confirmed + ".confirmed")));
}

// Files planted in place of records: a FIFO (which would hold an open for ever), a link to
// a device that never ends, and an oversized file are passed over, with a warning each; a
// snapshot of that kind fails its read. Deadlines at the top of the 64-bit range stay
// pending for the sweep.
TEST_F(Store, PlantedFilesAreSetAsideAndFarDeadlinesStayPending) {
    rmm_firewall::SnapshotStore store(dir_);
    const std::string kept = "2b6f3c2e-1a2b-4c3d-8e9f-0a1b2c3d4e5f";
    ASSERT_TRUE(store.write_session({kept, FirewallEngineKind::Iptables, 1234, 7}));
    ASSERT_TRUE(store.write_confirmed({kept, 7, FirewallEngineKind::Iptables, "delete",
                                       std::nullopt, "ipt:filter:INPUT:1", std::nullopt}));
    const auto file = [&](const char* id, const char* suffix) {
        return dir_ / (std::string(id) + suffix);
    };
    const char* fifo = "3b6f3c2e-1a2b-4c3d-8e9f-0a1b2c3d4e5f";
    const char* zero = "4b6f3c2e-1a2b-4c3d-8e9f-0a1b2c3d4e5f";
    const char* big = "5b6f3c2e-1a2b-4c3d-8e9f-0a1b2c3d4e5f";
    for (const char* suffix : {".session", ".confirmed", ".snap"}) {
        ASSERT_EQ(::mkfifo(file(fifo, suffix).c_str(), 0600), 0);
        fs::create_symlink("/dev/zero", file(zero, suffix));
        std::ofstream(file(big, suffix)) << "engine=1\ndeadline=99\n" << std::string(102400, '#');
    }
    rmm_base::log::ScopedCapture cap;
    const auto sessions = store.list_sessions();
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_EQ(sessions[0].session_id, kept);
    const auto confirmed = store.list_confirmed();
    ASSERT_EQ(confirmed.size(), 1u);
    EXPECT_EQ(confirmed[0].session_id, kept);
    const auto skipped = cap.with_event("firewall.session.record_skipped");
    ASSERT_EQ(skipped.size(), 6u);
    std::set<std::string> errors;
    for (const auto& r : skipped) errors.insert(r.field("error").value_or(""));
    EXPECT_EQ(errors, (std::set<std::string>{"not a regular file",
                                             "Too many levels of symbolic links (os error 40)",
                                             "larger than 102400 bytes"}));
    EXPECT_EQ(store.read_snapshot(fifo).error(), "not a regular file");
    EXPECT_EQ(store.read_snapshot(zero).error(), "Too many levels of symbolic links (os error 40)");
    EXPECT_EQ(store.read_snapshot(big).error(), "larger than 102400 bytes");

    // The largest deadlines a record can hold: the session and its files are spared.
    const std::string far = "6b6f3c2e-1a2b-4c3d-8e9f-0a1b2c3d4e5f";
    const std::string beyond = "7b6f3c2e-1a2b-4c3d-8e9f-0a1b2c3d4e5f";
    std::ofstream(dir_ / (far + ".session")) << "engine=1\ndeadline=9223372036854775807\nseq=8\n";
    std::ofstream(dir_ / (beyond + ".session"))
        << "engine=1\ndeadline=18446744073709551615\nseq=9\n";
    for (const auto& id : {far, beyond}) {
        ASSERT_TRUE(store.write_snapshot(id, "s"));
        age(dir_ / (id + ".snap"), 3 * 86400);
        age(dir_ / (id + ".session"), 3 * 86400);
    }
    ASSERT_TRUE(store.cleanup_expired(&clock_));
    for (const auto& id : {far, beyond}) {
        EXPECT_TRUE(fs::exists(dir_ / (id + ".snap"))) << id;
        EXPECT_TRUE(fs::exists(dir_ / (id + ".session"))) << id;
    }
    for (const auto& s : store.list_sessions()) {
        if (s.session_id == beyond) {
            EXPECT_EQ(s.deadline_unix, std::numeric_limits<std::int64_t>::max());
        }
    }
}

TEST_F(Store, ConfirmedChangesRoundTripAndUnusableFilesAreSkipped) {
    rmm_firewall::SnapshotStore store(dir_);
    FirewallRule rule;
    rule.chain = FirewallChain::NatPost;
    rule.action = FirewallAction::Return;
    rule.protocol = FirewallProtocol::Udp;
    rule.source = "10.0.0.0/8";
    rule.destination = "any";
    rule.port = "53,67:68";
    rule.interface_in = "eth0";
    rule.interface_out = "wg0";
    rule.conn_state = {{"NEW", "established"}};
    rule.comment = "dns in 'quotes' ü";
    const std::string first = "4b6f3c2e-1a2b-4c3d-8e9f-0a1b2c3d4e5f";
    const std::string second = "5b6f3c2e-1a2b-4c3d-8e9f-0a1b2c3d4e5f";
    ASSERT_TRUE(store.write_confirmed(
        {second, 20, FirewallEngineKind::Iptables, "edit", rule, "ipt:filter:INPUT:3",
         rmm_firewall::RuleKey{"ipt:filter:INPUT", "-A INPUT -j DROP"}}));
    ASSERT_TRUE(store.write_confirmed(
        {first, 10, FirewallEngineKind::Ufw, "add", FirewallRule{}, std::nullopt, std::nullopt}));
    EXPECT_EQ(fs::status(dir_ / (second + ".confirmed")).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    // Files that would not give a change to make again are left out.
    std::ofstream(dir_ / "6b6f3c2e-1a2b-4c3d-8e9f-0a1b2c3d4e5f.confirmed")
        << R"({"seq":1,"engine":1,"operation":"add","rule":{"chain":"INPUT","action":"ALLOW","comment":"a\"b"}})";
    std::ofstream(dir_ / "7b6f3c2e-1a2b-4c3d-8e9f-0a1b2c3d4e5f.confirmed")
        << R"({"seq":2,"engine":1,"operation":"flush"})";
    std::ofstream(dir_ / "8b6f3c2e-1a2b-4c3d-8e9f-0a1b2c3d4e5f.confirmed") << "not json";

    const auto listed = store.list_confirmed();
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0].session_id, first);  // apply order, not name order
    EXPECT_EQ(listed[0].engine, FirewallEngineKind::Ufw);
    EXPECT_EQ(listed[0].rule, FirewallRule{});
    const auto& edit = listed[1];
    EXPECT_EQ(edit.seq, 20u);
    EXPECT_EQ(edit.operation, "edit");
    EXPECT_EQ(edit.rule, rule);
    EXPECT_EQ(edit.rule_id, "ipt:filter:INPUT:3");
    ASSERT_TRUE(edit.target);
    EXPECT_EQ(edit.target->body, "-A INPUT -j DROP");
    ASSERT_TRUE(store.delete_confirmed(second));
    EXPECT_EQ(store.list_confirmed().size(), 1u);

    // A pending session's record carries its change and whether a save has held it; a change
    // that cannot be read, or that is another session's, leaves the record without one.
    rmm_firewall::SessionRecord record{second, FirewallEngineKind::Iptables, 1234, 20};
    record.change = rmm_firewall::ConfirmedChange{
        second, 20, FirewallEngineKind::Iptables, "edit", rule, "ipt:filter:INPUT:3", std::nullopt};
    record.saved_since = true;
    ASSERT_TRUE(store.write_session(record));
    std::ofstream(dir_ / (first + ".session")) << "engine=1\ndeadline=99\nseq=3\nchange={x\n";
    std::ofstream(dir_ / "9b6f3c2e-1a2b-4c3d-8e9f-0a1b2c3d4e5f.session")
        << "engine=1\ndeadline=99\nseq=4\nchange={\"seq\":5,\"engine\":1,"
           "\"operation\":\"delete\",\"rule_id\":\"ipt:filter:INPUT:1\"}\n";
    const auto sessions = store.list_sessions();
    ASSERT_EQ(sessions.size(), 3u);
    EXPECT_EQ(sessions[0].session_id, first);
    EXPECT_FALSE(sessions[0].change);
    EXPECT_FALSE(sessions[0].saved_since);
    EXPECT_EQ(sessions[1].session_id, second);
    EXPECT_EQ(sessions[1].deadline_unix, 1234);
    EXPECT_TRUE(sessions[1].saved_since);
    ASSERT_TRUE(sessions[1].change);
    EXPECT_EQ(sessions[1].change->rule, rule);
    EXPECT_EQ(sessions[1].change->operation, "edit");
    EXPECT_FALSE(sessions[2].change);
}

// A transport that keeps what it is handed.
class RecordingTransport final : public api::EventPublisher {
  public:
    boost::asio::awaitable<tl::expected<void, api::PublishError>> publish(
        std::string subject, api::Bytes payload) override {
        sent.emplace_back(std::move(subject), std::move(payload));
        co_return tl::expected<void, api::PublishError>{};
    }
    std::int64_t max_payload() const override { return 1 << 20; }
    std::vector<std::pair<std::string, api::Bytes>> sent;
};

TEST(RevertForwarder, PublishesEveryNoticeOnTheLinkAndLogsThemWithoutOne) {
    auto runtime = rt::Runtime::create({});
    ASSERT_TRUE(runtime);
    auto transport = std::make_shared<RecordingTransport>();
    rmm_base::log::ScopedCapture logs;
    for (const bool linked : {true, false}) {
        std::shared_ptr<const api::LinkPublisher> link;
        if (linked)
            link = std::make_shared<api::LinkPublisher>(transport, api::Subjects{"t1", "a1"});
        (*runtime)->block_on([link]() -> boost::asio::awaitable<void> {
            auto ex = co_await boost::asio::this_coro::executor;
            rmm_firewall::RevertNoticeChannel notices(8);
            auto forwarder = rmm_firewall::make_revert_forwarder(ex, notices, link);
            auto started = co_await forwarder->start();
            EXPECT_TRUE(started.has_value());
            EXPECT_TRUE(notices.try_send({"s-1", "expired", std::nullopt}));
            EXPECT_TRUE(notices.try_send({"s-2", "error", "restore failed"}));
            // The stop closes the queue; what is queued still goes out.
            co_await forwarder->stop(std::chrono::seconds(5));
        }());
    }
    ASSERT_EQ(transport->sent.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(transport->sent[i].first, "tenant.t1.agent.a1.event.firewall.reverted");
        auto ev = rmm_protocol::codec::decode<rmm_protocol::AgentEvent>(transport->sent[i].second);
        ASSERT_TRUE(ev);
        EXPECT_EQ(ev->tenant_id, "t1");
        EXPECT_EQ(ev->agent_id, "a1");
        const auto& payload = std::get<rmm_protocol::AgentFirewallRevertedEvent>(*ev->event);
        EXPECT_EQ(payload.session_id, i == 0 ? "s-1" : "s-2");
    }
    EXPECT_EQ(std::get<rmm_protocol::AgentFirewallRevertedEvent>(
                  *rmm_protocol::codec::decode<rmm_protocol::AgentEvent>(transport->sent[1].second)
                       ->event)
                  .message,
              "restore failed");
    EXPECT_EQ(logs.with_event("firewall.reverted.publish_ok").size(), 2u);
    const auto dropped = logs.with_event("firewall.reverted.publish_err");
    ASSERT_EQ(dropped.size(), 2u);
    EXPECT_EQ(dropped[0].field("error"), "no NATS link");
}

}  // namespace
