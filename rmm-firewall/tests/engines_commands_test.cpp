// The firewall commands against the real engines in private namespaces: wire rules as the
// control plane sends them (unknown chains, actions and protocols, upper and lower case)
// become engine rules, a long auto-revert delay stays pending, and an iptables host
// without ip6tables-save lists and changes its IPv4 rules.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <thread>

#include <nlohmann/json.hpp>
#include <rmm_agent_api/time_source.hpp>
#include <rmm_base/rt.hpp>
#include <rmm_testing/handler_call.hpp>

#include "ns_support.hpp"
#include "platform_host.hpp"
#include "rmm_firewall/commands.hpp"

namespace rt = rmm_base::rt;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using fwtest::sh;

namespace {

rmm_protocol::FirewallRule wire(std::string chain, std::string action,
                                std::optional<std::string> protocol, std::string source,
                                std::optional<std::string> port = std::nullopt) {
    rmm_protocol::FirewallRule p;
    p.chain = std::move(chain);
    p.action = std::move(action);
    p.protocol = std::move(protocol);
    p.source = std::move(source);
    p.port = std::move(port);
    return p;
}

std::string session(int n) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "%08d-1a2b-4c3d-8e9f-0a1b2c3d4e5f", n);
    return buf;
}

class Commands : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!fwtest::in_test_namespace()) {
            GTEST_SKIP() << fwtest::outside_namespace_reason();
        }
        runtime_ = std::move(*rt::Runtime::create());
        dir_ = fs::path("/mnt") / "snapshots";
        fs::remove_all(dir_);
        feature_ = rmm_firewall::make_firewall_feature(
            runtime_->executor(), {.snapshot_dir = dir_, .host = fwtest::platform_host()});
        rmm_firewall::register_handlers(registry_, feature_.dispatch);
    }

    template <class Cmd>
    rmm_protocol::CommandReply send(Cmd cmd) {
        return rmm_testing::run_command(*runtime_, registry_, std::move(cmd));
    }
    rmm_protocol::CommandReply apply(const std::string& id, rmm_protocol::FirewallRule rule,
                                     std::uint32_t seconds = 60) {
        rmm_protocol::CmdFirewallApply cmd;
        cmd.session_id = id;
        cmd.operation = "add";
        cmd.rule = std::move(rule);
        cmd.auto_revert_seconds = seconds;
        return send(cmd);
    }
    rmm_protocol::CommandReply revert(const std::string& id) {
        return send(rmm_protocol::CmdFirewallRevert{id});
    }

    std::unique_ptr<rt::Runtime> runtime_;
    fs::path dir_;
    rmm_firewall::FirewallFeature feature_;
    rmm_agent_api::HandlerRegistry registry_;
};

// What a wire rule becomes: the engine's listing line, or the apply's refusal.
struct Row {
    rmm_protocol::FirewallRule rule;
    std::string listing;   // command whose output holds `expected`
    std::string expected;  // the engine's own text of the rule; empty: refused
    std::string error;     // FIREWALL_APPLY_FAILED text when refused
};

TEST_F(Commands, WireRulesOnIptables) {
    sh("nft flush ruleset; iptables -F; iptables -t nat -F; rm -rf /etc/iptables");
    const auto before = fwtest::iptables_state();
    const std::vector<Row> rows = {
        // Chain: "" and unknown texts are INPUT; lower case is read too.
        {wire("", "ALLOW", std::nullopt, "192.0.2.1"), "iptables -S INPUT",
         "-A INPUT -s 192.0.2.1/32 -j ACCEPT"},
        {wire("input", "ALLOW", std::nullopt, "192.0.2.2"), "iptables -S INPUT",
         "-A INPUT -s 192.0.2.2/32 -j ACCEPT"},
        {wire("PREROUTING", "ALLOW", std::nullopt, "192.0.2.3"), "iptables -S INPUT",
         "-A INPUT -s 192.0.2.3/32 -j ACCEPT"},
        // Action: "ACCEPT", "" and misspellings allow; "drop" in lower case drops.
        {wire("INPUT", "ACCEPT", std::nullopt, "192.0.2.4"), "iptables -S INPUT",
         "-A INPUT -s 192.0.2.4/32 -j ACCEPT"},
        {wire("INPUT", "", std::nullopt, "192.0.2.5"), "iptables -S INPUT",
         "-A INPUT -s 192.0.2.5/32 -j ACCEPT"},
        {wire("OUTPUT", "drop", std::nullopt, "192.0.2.6"), "iptables -S OUTPUT",
         "-A OUTPUT -s 192.0.2.6/32 -j DROP"},
        {wire("FORWARD", "REJECT", "icmp", "192.0.2.7"), "iptables -S FORWARD",
         "-A FORWARD -s 192.0.2.7/32 -p icmp -j REJECT --reject-with icmp-port-unreachable"},
        {wire("NAT_POST", "RETURN", "any", "192.0.2.8"), "iptables -t nat -S POSTROUTING",
         "-A POSTROUTING -s 192.0.2.8/32 -j RETURN"},
        // Protocol: "TCP" is tcp; an unknown one names no protocol.
        {wire("INPUT", "ALLOW", "TCP", "192.0.2.9", "2209"), "iptables -S INPUT",
         "-A INPUT -s 192.0.2.9/32 -p tcp -m tcp --dport 2209 -j ACCEPT"},
        {wire("INPUT", "LOG", "sctp", "192.0.2.10"), "iptables -S INPUT",
         "-A INPUT -s 192.0.2.10/32 -j LOG"},
    };
    int n = 0;
    for (const auto& row : rows) {
        const auto id = session(++n);
        const auto reply = apply(id, row.rule);
        ASSERT_EQ(reply.status, 3) << row.expected << ": " << reply.error_message;
        const auto native = nlohmann::json::parse(reply.result_json)["native_id"];
        EXPECT_EQ(native.get<std::string>().rfind("ipt:", 0), 0u) << native;
        const auto listed = sh(row.listing);
        EXPECT_NE(listed.find(row.expected + "\n"), std::string::npos)
            << row.expected << " not in\n"
            << listed;
        ASSERT_EQ(revert(id).status, 3);
        EXPECT_EQ(fwtest::iptables_state(), before);
    }
}

TEST_F(Commands, WireRulesOnNftables) {
    sh("nft flush ruleset; nft add table inet filter; "
       "nft add chain inet filter input '{ type filter hook input priority 0; }'; "
       "nft add chain inet filter output '{ type filter hook output priority 0; }'; "
       "nft add chain inet filter forward '{ type filter hook forward priority 0; }'");
    const auto before = sh("nft list ruleset");
    const std::vector<Row> rows = {
        {wire("", "ACCEPT", std::nullopt, "192.0.2.1"), "nft list chain inet filter input",
         "ip saddr 192.0.2.1 accept"},
        {wire("input", "ALLOW", std::nullopt, "192.0.2.2"), "nft list chain inet filter input",
         "ip saddr 192.0.2.2 accept"},
        {wire("OUTPUT", "drop", std::nullopt, "192.0.2.3"), "nft list chain inet filter output",
         "ip saddr 192.0.2.3 drop"},
        {wire("FORWARD", "bogus", std::nullopt, "192.0.2.4"), "nft list chain inet filter forward",
         "ip saddr 192.0.2.4 accept"},
        {wire("INPUT", "ALLOW", "TCP", "192.0.2.5", "2205"), "nft list chain inet filter input",
         "ip saddr 192.0.2.5 tcp dport 2205 accept"},
        // A port without tcp or udp would match every port: refused.
        {wire("INPUT", "ALLOW", "sctp", "192.0.2.6", "2206"), "", "",
         "nft adapter: port requires tcp/udp"},
        {wire("INPUT", "ALLOW", std::nullopt, "192.0.2.7", "2207"), "", "",
         "nft adapter: port requires tcp/udp"},
        {wire("NAT_PRE", "ALLOW", std::nullopt, "192.0.2.8"), "", "",
         "nft adapter: NAT chains require explicit NAT table (deferred)"},
    };
    int n = 0;
    for (const auto& row : rows) {
        const auto id = session(++n);
        const auto reply = apply(id, row.rule);
        if (row.expected.empty()) {
            EXPECT_EQ(reply.error_code, "FIREWALL_APPLY_FAILED") << row.error;
            EXPECT_EQ(reply.error_message, row.error);
            EXPECT_EQ(sh("nft list ruleset"), before);
            continue;
        }
        ASSERT_EQ(reply.status, 3) << row.expected << ": " << reply.error_message;
        const auto native = nlohmann::json::parse(reply.result_json)["native_id"];
        EXPECT_EQ(native.get<std::string>().rfind("nft:inet:filter:", 0), 0u) << native;
        const auto listed = sh(row.listing);
        EXPECT_NE(listed.find(row.expected + "\n"), std::string::npos)
            << row.expected << " not in\n"
            << listed;
        ASSERT_EQ(revert(id).status, 3);
        EXPECT_EQ(sh("nft list ruleset"), before);
    }
}

TEST_F(Commands, LongAutoRevertDelaysStayPending) {
    sh("nft flush ruleset; iptables -F; rm -rf /etc/iptables");
    const auto before = fwtest::iptables_state();
    const std::vector<std::uint32_t> delays = {200000, 4294967295u};
    int n = 0;
    for (const auto delay : delays) {
        const auto id = session(++n);
        const auto now = static_cast<std::int64_t>(std::time(nullptr));
        const auto reply = apply(id, wire("INPUT", "ALLOW", "tcp", "192.0.2.1", "22"), delay);
        ASSERT_EQ(reply.status, 3) << reply.error_message;
        // The session's deadline is the whole delay away.
        const auto sessions = feature_.dispatch->store().list_sessions();
        const auto it = std::find_if(sessions.begin(), sessions.end(),
                                     [&](const auto& s) { return s.session_id == id; });
        ASSERT_NE(it, sessions.end());
        // (The apply itself runs the firewall programs, which take seconds on a busy machine.)
        EXPECT_GE(it->deadline_unix, now + delay);
        EXPECT_LE(it->deadline_unix, now + delay + 300);
    }
    // Its timer has not run out: the rules and the sessions stay.
    std::this_thread::sleep_for(1500ms);
    EXPECT_TRUE(feature_.dispatch->is_pending(session(1)));
    EXPECT_TRUE(feature_.dispatch->is_pending(session(2)));
    EXPECT_EQ(sh("iptables -S INPUT | grep -c 'dport 22 '"), "2\n");
    EXPECT_FALSE(feature_.notices.try_recv());
    ASSERT_EQ(revert(session(2)).status, 3);
    ASSERT_EQ(revert(session(1)).status, 3);
    EXPECT_EQ(fwtest::iptables_state(), before);
}

TEST_F(Commands, AnIptablesHostWithoutIp6tablesSaveListsAndChangesItsIpv4Rules) {
    sh("nft flush ruleset; iptables -F; rm -rf /etc/iptables; "
       "iptables -A INPUT -s 192.0.2.77 -j DROP; ip6tables -A INPUT -s 2001:db8::1 -j DROP");
    // Only which and the IPv4 programs on the search path.
    fs::create_directories("/mnt/bin");
    for (const char* program : {"which", "iptables", "iptables-save", "iptables-restore"})
        fs::create_symlink(sh(std::string("command -v ") + program + " | tr -d '\\n'"),
                           fs::path("/mnt/bin") / program);
    const auto before = fwtest::iptables_state();
    const std::string old_path = std::getenv("PATH");
    ::setenv("PATH", "/mnt/bin", 1);
    EXPECT_EQ(sh("command -v ip6tables-save"), "");

    auto collected = send(rmm_protocol::CmdFirewallCollect{});
    ASSERT_EQ(collected.status, 3) << collected.error_message;
    const auto listing = nlohmann::json::parse(collected.result_json)["snapshot"];
    EXPECT_EQ(listing["engine"], "iptables");
    ASSERT_EQ(listing["rule_count"], 1);
    EXPECT_EQ(listing["rules"][0]["id"], "ipt:filter:INPUT:1");
    EXPECT_EQ(listing["rules"][0]["source"], "192.0.2.77/32");
    EXPECT_EQ(listing["raw_output"].get<std::string>().find("2001:db8::1"), std::string::npos);

    const auto id = session(1);
    const auto applied = apply(id, wire("INPUT", "ALLOW", "tcp", "any", "22"));
    ASSERT_EQ(applied.status, 3) << applied.error_message;
    EXPECT_EQ(nlohmann::json::parse(applied.result_json)["native_id"], "ipt:filter:INPUT:2");
    const auto reverted = revert(id);
    EXPECT_EQ(reverted.status, 3) << reverted.error_message;
    ::setenv("PATH", old_path.c_str(), 1);
    EXPECT_EQ(fwtest::iptables_state(), before);
    EXPECT_NE(sh("ip6tables -S INPUT").find("2001:db8::1"), std::string::npos);
}

TEST_F(Commands, AnOlderSessionsRevertKeepsANewerConfirmedDeleteOnNftables) {
    // A restore loads the ruleset anew and gives its rules new handles: the confirmed delete
    // is made again on the rule it named, not on the handle.
    sh("nft flush ruleset; nft add table inet filter; "
       "nft add chain inet filter input '{ type filter hook input priority 0; }'; "
       "nft add rule inet filter input ip saddr 192.0.2.1 drop; "
       "nft add rule inet filter input ip saddr 192.0.2.2 drop; touch /etc/nftables.conf");
    auto collected = send(rmm_protocol::CmdFirewallCollect{});
    ASSERT_EQ(collected.status, 3) << collected.error_message;
    const auto rules = nlohmann::json::parse(collected.result_json)["snapshot"]["rules"];
    ASSERT_EQ(rules.size(), 2u);
    ASSERT_EQ(rules[1]["source"], "192.0.2.2");
    const std::string second = rules[1]["id"];

    // Neither session runs out within the test's own time limit, however slow its commands:
    // A ends by the revert, B by the confirm.
    const auto a = session(1);
    const auto b = session(2);
    ASSERT_EQ(apply(a, wire("INPUT", "ALLOW", "tcp", "192.0.2.3", "22"), 3600).status, 3);
    rmm_protocol::CmdFirewallApply del;
    del.session_id = b;
    del.operation = "delete";
    del.rule_id = second;
    del.auto_revert_seconds = 3600;
    const auto deleted = send(del);
    ASSERT_EQ(deleted.status, 3) << deleted.error_message;
    ASSERT_EQ(send(rmm_protocol::CmdFirewallConfirm{b}).status, 3);
    const auto reverted = revert(a);
    ASSERT_EQ(reverted.status, 3) << reverted.error_message;
    const auto listed = sh("nft list chain inet filter input");
    EXPECT_NE(listed.find("ip saddr 192.0.2.1 drop"), std::string::npos) << listed;
    EXPECT_EQ(listed.find("192.0.2.2"), std::string::npos) << listed;
    EXPECT_EQ(listed.find("192.0.2.3"), std::string::npos) << listed;
}

}  // namespace
