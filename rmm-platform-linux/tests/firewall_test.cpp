// The firewall vocabulary, the listing parsers on outputs captured from the real engines,
// and the engine decisions over canned program outputs.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>

#include <rmm_base/time.hpp>
#include <rmm_base/time_source.hpp>

#include "rmm_platform_linux/security/firewall.hpp"
#include "rmm_platform_linux/security/firewall_rule.hpp"

namespace fw = rmm_platform_linux::security::firewall;
namespace fr = rmm_platform_linux::security::firewall_rule;
using fr::FirewallAction;
using fr::FirewallChain;
using fr::FirewallEngineKind;
using fr::FirewallProtocol;
using fr::FirewallRule;

namespace {

// ---- validation ------------------------------------------------------------------------

struct ValidationCase {
    const char* name;
    std::function<void(FirewallRule&)> edit;
    std::string error;  // empty: passes
};

TEST(FirewallRuleValidation, FieldsInOrderWithTheirPrefixes) {
    const std::vector<ValidationCase> cases = {
        {"all absent", [](FirewallRule&) {}, ""},
        {"any", [](FirewallRule& r) { r.source = "any"; }, ""},
        {"ANY", [](FirewallRule& r) { r.source = "ANY"; },
         "source: only IP/CIDR/range characters allowed"},
        {"minus", [](FirewallRule& r) { r.source = "-10.0.0.1"; },
         "source: must not start with '-'"},
        {"cidr", [](FirewallRule& r) { r.source = "10.0.0.0/8"; }, ""},
        {"v6", [](FirewallRule& r) { r.source = "fe80::1"; }, ""},
        {"range", [](FirewallRule& r) { r.source = "10.0.0.1-10.0.0.9"; }, ""},
        {"trailing blank", [](FirewallRule& r) { r.source = "10.0.0.1 "; },
         "source: only IP/CIDR/range characters allowed"},
        {"empty", [](FirewallRule& r) { r.source = ""; }, "source: empty or too long"},
        {"65 bytes", [](FirewallRule& r) { r.destination = std::string(65, '1'); },
         "destination: empty or too long"},
        {"65535", [](FirewallRule& r) { r.port = "65535"; }, ""},
        {"65536", [](FirewallRule& r) { r.port = "65536"; }, "port: port out of range"},
        {"eleven nines", [](FirewallRule& r) { r.port = "99999999999"; }, "port: non-numeric port"},
        {"semicolon", [](FirewallRule& r) { r.port = "22;23"; },
         "port: only digits and , - : separators allowed"},
        {"lone comma", [](FirewallRule& r) { r.port = ","; }, ""},
        {"empty token", [](FirewallRule& r) { r.port = "22,,80:90"; }, ""},
        {"ifname ok", [](FirewallRule& r) { r.interface_in = "eth0.1@x_y"; }, ""},
        {"ifname minus", [](FirewallRule& r) { r.interface_out = "-eth0"; },
         "interfaceOut: must start with an alphanumeric character"},
        {"ifname 16", [](FirewallRule& r) { r.interface_in = std::string(16, 'e'); },
         "interfaceIn: empty or longer than 15 chars"},
        {"ifname char", [](FirewallRule& r) { r.interface_in = "eth0;"; },
         "interfaceIn: invalid interface-name character"},
        {"ct mixed case",
         [](FirewallRule& r) {
             r.conn_state = {{"NEW", "Established"}};
         },
         ""},
        {"ct unknown",
         [](FirewallRule& r) {
             r.conn_state = {{"new", "Bogus"}};
         },
         "connState: unknown ct state 'Bogus'"},
        {"comment 128", [](FirewallRule& r) { r.comment = std::string(128, 'c'); }, ""},
        {"comment 129", [](FirewallRule& r) { r.comment = std::string(129, 'c'); },
         "comment: longer than 128 chars"},
        {"comment quote", [](FirewallRule& r) { r.comment = "a\"b"; },
         "comment: contains a disallowed character"},
        {"comment dollar", [](FirewallRule& r) { r.comment = "$x"; },
         "comment: contains a disallowed character"},
        {"comment allowed", [](FirewallRule& r) { r.comment = "it's <a|b&c> \xc3\xa9"; }, ""},
        {"first failure wins",
         [](FirewallRule& r) {
             r.source = "-x";
             r.comment = "$";
         },
         "source: must not start with '-'"},
    };
    for (const auto& c : cases) {
        FirewallRule rule;
        c.edit(rule);
        const auto r = fr::validate_firewall_rule(rule);
        if (c.error.empty()) {
            EXPECT_TRUE(r) << c.name << ": " << r.error();
        } else {
            ASSERT_FALSE(r) << c.name;
            EXPECT_EQ(r.error(), c.error) << c.name;
        }
    }
}

TEST(FirewallRuleVocabulary, TextsPoliciesAndTimes) {
    EXPECT_EQ(fr::chain_from_text("input"), FirewallChain::Input);
    EXPECT_EQ(fr::chain_from_text("Nat_Post"), FirewallChain::NatPost);
    EXPECT_EQ(fr::chain_from_text(""), std::nullopt);
    EXPECT_EQ(fr::action_from_text("ACCEPT"), std::nullopt);
    EXPECT_EQ(fr::action_from_text("drop"), FirewallAction::Drop);
    EXPECT_EQ(fr::protocol_from_text("TCP"), FirewallProtocol::Tcp);
    EXPECT_EQ(fr::protocol_from_text("sctp"), std::nullopt);

    EXPECT_EQ(fr::default_policies_json({}), "{}");
    EXPECT_EQ(fr::default_policies_json({FirewallAction::Drop, std::nullopt, FirewallAction::Drop}),
              R"({"INPUT":"DROP","FORWARD":"DROP"})");
    EXPECT_EQ(fr::default_policies_json(
                  {FirewallAction::Allow, FirewallAction::Reject, FirewallAction::Allow}),
              R"({"INPUT":"ALLOW","OUTPUT":"REJECT","FORWARD":"ALLOW"})");

    const auto now = fr::rfc3339_now();
    EXPECT_TRUE(rmm_base::time::parse_rfc3339(now)) << now;
    EXPECT_EQ(now.substr(now.size() - 6), "+00:00");

    // As many fraction digits as the clock's time needs.
    const struct {
        std::chrono::nanoseconds fraction;
        std::string_view text;
    } stamps[] = {
        {std::chrono::nanoseconds(0), "2026-01-02T03:04:05+00:00"},
        {std::chrono::milliseconds(120), "2026-01-02T03:04:05.120+00:00"},
        {std::chrono::microseconds(123'450), "2026-01-02T03:04:05.123450+00:00"},
        {std::chrono::nanoseconds(5), "2026-01-02T03:04:05.000000005+00:00"},
    };
    for (const auto& s : stamps) {
        const rmm_base::ManualClock clock(rmm_base::TimeSource::TimePoint{
            std::chrono::seconds(1'767'323'045) +
            std::chrono::duration_cast<rmm_base::TimeSource::TimePoint::duration>(s.fraction)});
        EXPECT_EQ(fr::rfc3339_now(clock), s.text);
    }
}

// ---- listings (outputs captured from iptables 1.8.9, nftables 1.0.6, ufw 0.36.2) -------

constexpr std::string_view kIptablesSave = R"(# Generated by iptables-save v1.8.9 (nf_tables)
*mangle
:PREROUTING ACCEPT [0:0]
:INPUT ACCEPT [0:0]
-A INPUT -j ACCEPT
COMMIT
*filter
:INPUT DROP [0:0]
:FORWARD ACCEPT [0:0]
:OUTPUT ACCEPT [0:0]
:MYCHAIN - [0:0]
-A INPUT -p tcp -m tcp --dport 22 -m comment --comment "ssh from anywhere" -j ACCEPT
-A INPUT ! -s 10.0.0.0/8 -i eth0 -m state --state NEW,ESTABLISHED -j DROP
-A INPUT -j MYCHAIN
-A MYCHAIN -p udp -m udp --dport 53 -j RETURN
-A OUTPUT -m comment --comment plain -j LOG
COMMIT
*nat
:PREROUTING ACCEPT [0:0]
:POSTROUTING ACCEPT [0:0]
-A PREROUTING -p tcp -m tcp --dport 8080 -j REDIRECT --to-ports 80
-A POSTROUTING -o eth0 -j MASQUERADE
COMMIT
)";

TEST(FirewallListing, IptablesSave) {
    auto snap = fw::parse_iptables_detailed(kIptablesSave);
    ASSERT_TRUE(snap) << snap.error();
    EXPECT_EQ(snap->engine, FirewallEngineKind::Iptables);
    ASSERT_EQ(snap->rule_count, 8u);
    ASSERT_EQ(snap->rules.size(), 8u);
    EXPECT_EQ(snap->raw_output, std::string(kIptablesSave));
    // Policies of a later table replace earlier ones of the same chain name.
    EXPECT_EQ(snap->default_policies.input, FirewallAction::Drop);
    EXPECT_EQ(snap->default_policies.forward, FirewallAction::Allow);

    const auto& mangle = snap->rules[0];
    EXPECT_EQ(mangle.id, "ipt:mangle:INPUT:1");
    const auto& ssh = snap->rules[1];
    EXPECT_EQ(ssh.id, "ipt:filter:INPUT:1");  // counters are per table
    EXPECT_EQ(ssh.protocol, FirewallProtocol::Tcp);
    EXPECT_EQ(ssh.port, "22");
    EXPECT_EQ(ssh.comment, "ssh from anywhere");
    EXPECT_EQ(ssh.action, FirewallAction::Allow);
    EXPECT_EQ(
        ssh.raw,
        R"(-A INPUT -p tcp -m tcp --dport 22 -m comment --comment "ssh from anywhere" -j ACCEPT)");
    const auto& neg = snap->rules[2];
    EXPECT_EQ(neg.source, "!10.0.0.0/8");
    EXPECT_EQ(neg.interface_in, "eth0");
    EXPECT_EQ(neg.conn_state, (std::vector<std::string>{"NEW", "ESTABLISHED"}));
    EXPECT_EQ(neg.action, FirewallAction::Drop);
    const auto& user = snap->rules[4];
    EXPECT_EQ(user.id, "ipt:filter:MYCHAIN:1");
    EXPECT_EQ(user.chain, FirewallChain::Forward);
    EXPECT_EQ(user.action, FirewallAction::Return);
    EXPECT_EQ(snap->rules[5].comment, "plain");
    EXPECT_EQ(snap->rules[5].action, FirewallAction::Log);
    EXPECT_EQ(snap->rules[5].chain, FirewallChain::Output);
    EXPECT_EQ(snap->rules[6].chain, FirewallChain::NatPre);
    const auto& masq = snap->rules[7];
    EXPECT_EQ(masq.id, "ipt:nat:POSTROUTING:1");
    EXPECT_EQ(masq.chain, FirewallChain::NatPost);
    EXPECT_EQ(masq.action, FirewallAction::Allow);
    EXPECT_EQ(masq.interface_out, "eth0");

    // A comment running over several words; a comment option with nothing after it.
    auto multi =
        fw::parse_iptables_detailed("-A INPUT -m comment --comment \"two  words\" -j DROP\n");
    ASSERT_TRUE(multi);
    EXPECT_EQ(multi->rules.at(0).comment, "two words");
    EXPECT_EQ(multi->rules.at(0).action, FirewallAction::Drop);
    auto missing = fw::parse_iptables_detailed("-A INPUT -j DROP -m comment --comment\n");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "missing comment");
}

constexpr std::string_view kNftRuleset = R"(table inet filter { # handle 1
	set blocked { # handle 1
		type ipv4_addr
		elements = { 192.0.2.1, 192.0.2.2 }
	}

	chain input { # handle 2
		type filter hook input priority filter; policy drop;
		tcp dport 22 accept comment "# handle 99" # handle 4
		iifname "lo" accept # handle 5
		ip saddr != 10.0.0.0/8 ct state established,new udp dport 53 drop # handle 6
		ip saddr @blocked drop # handle 7
		reject with icmp host-prohibited # handle 8
	}

	chain output { # handle 3
		type filter hook output priority filter; policy accept;
		oifname "eth0" ip daddr 192.0.2.9 log # handle 9
	}
}
table ip nat { # handle 2
	chain postrouting { # handle 1
		type nat hook postrouting priority srcnat; policy accept;
		oifname "eth0" masquerade # handle 2
	}
}
)";

TEST(FirewallListing, NftRuleset) {
    const auto snap = fw::parse_nft_detailed(kNftRuleset);
    EXPECT_EQ(snap.engine, FirewallEngineKind::Nftables);
    ASSERT_EQ(snap.rules.size(), 7u);
    EXPECT_EQ(snap.rule_count, 7u);
    EXPECT_EQ(snap.default_policies.input, FirewallAction::Drop);
    EXPECT_EQ(snap.default_policies.output, FirewallAction::Allow);
    EXPECT_EQ(snap.default_policies.forward, std::nullopt);

    const auto& ssh = snap.rules[0];
    EXPECT_EQ(ssh.id, "nft:inet:filter:input:4");  // the real handle comes last
    EXPECT_EQ(ssh.comment, "# handle 99");
    EXPECT_EQ(ssh.port, "22");
    EXPECT_EQ(ssh.protocol, FirewallProtocol::Tcp);
    EXPECT_EQ(ssh.action, FirewallAction::Allow);
    EXPECT_EQ(snap.rules[1].interface_in, "lo");
    EXPECT_EQ(snap.rules[1].comment, std::nullopt);
    const auto& neg = snap.rules[2];
    EXPECT_EQ(neg.source, "!10.0.0.0/8");
    EXPECT_EQ(neg.conn_state, (std::vector<std::string>{"established", "new"}));
    EXPECT_EQ(neg.protocol, FirewallProtocol::Udp);
    EXPECT_EQ(neg.action, FirewallAction::Drop);
    EXPECT_EQ(snap.rules[3].source, "@blocked");
    EXPECT_EQ(snap.rules[4].action, FirewallAction::Allow);  // reject with an ICMP type
    const auto& out = snap.rules[5];
    EXPECT_EQ(out.chain, FirewallChain::Output);
    EXPECT_EQ(out.interface_out, "eth0");
    EXPECT_EQ(out.destination, "192.0.2.9");
    EXPECT_EQ(out.action, FirewallAction::Log);
    EXPECT_EQ(snap.rules[6].id, "nft:ip:nat:postrouting:2");
    EXPECT_EQ(snap.rules[6].chain, FirewallChain::NatPost);
}

constexpr std::string_view kUfwNumbered = R"(Status: active
Logging: on (low)
Default: deny (incoming), allow (outgoing), disabled (routed)
New profiles: skip

     To                         Action      From
     --                         ------      ----
[ 1] 22/tcp                     ALLOW IN    Anywhere                   # ssh in
[ 2] 53/udp                     ALLOW OUT   Anywhere                   (out)
[ 3] 80:90/tcp                  DENY IN     10.0.0.0/8 on eth1
[ 4] 2222/tcp                   LIMIT IN    Anywhere
[ 5] 22/tcp (v6)                ALLOW IN    Anywhere (v6)              # ssh in
[ 6] Anywhere                   REJECT FWD  192.0.2.0/24 on eth2
)";

TEST(FirewallListing, UfwNumbered) {
    auto snap = fw::parse_ufw_detailed(kUfwNumbered);
    ASSERT_TRUE(snap) << snap.error();
    ASSERT_EQ(snap->rules.size(), 6u);
    EXPECT_EQ(snap->default_policies.input, FirewallAction::Drop);
    EXPECT_EQ(snap->default_policies.output, FirewallAction::Allow);
    EXPECT_EQ(snap->default_policies.forward, std::nullopt);
    const auto& ssh = snap->rules[0];
    EXPECT_EQ(ssh.id, "ufw:1");
    EXPECT_EQ(ssh.chain, FirewallChain::Input);
    EXPECT_EQ(ssh.port, "22");
    EXPECT_EQ(ssh.protocol, FirewallProtocol::Tcp);
    EXPECT_EQ(ssh.source, "any");
    EXPECT_EQ(ssh.comment, "ssh in");
    const auto& out = snap->rules[1];
    EXPECT_EQ(out.chain, FirewallChain::Output);
    EXPECT_EQ(out.destination, "53/udp");
    EXPECT_EQ(out.port, "Anywhere (out)");  // an outgoing rule takes its port from FROM
    const auto& deny = snap->rules[2];
    EXPECT_EQ(deny.action, FirewallAction::Drop);
    EXPECT_EQ(deny.source, "10.0.0.0/8");
    EXPECT_EQ(deny.interface_in, "eth1");
    EXPECT_EQ(deny.port, "80:90");
    EXPECT_EQ(snap->rules[3].action, FirewallAction::Log);
    const auto& twin = snap->rules[4];
    EXPECT_EQ(twin.protocol, FirewallProtocol::Any);
    EXPECT_EQ(twin.source, "any");
    const auto& fwd = snap->rules[5];
    EXPECT_EQ(fwd.chain, FirewallChain::Forward);
    EXPECT_EQ(fwd.action, FirewallAction::Reject);
    EXPECT_EQ(fwd.interface_in, std::nullopt);
    EXPECT_EQ(fwd.port, std::nullopt);

    EXPECT_EQ(fw::parse_ufw_detailed("[x] 22/tcp  ALLOW IN  Anywhere\n").error(), "bad rule index");
    EXPECT_EQ(fw::parse_ufw_detailed("[1 22/tcp  ALLOW IN  Anywhere\n").error(),
              "malformed numbered rule");
    auto short_line = fw::parse_ufw_detailed("[1] 22/tcp  ALLOW\n");
    ASSERT_TRUE(short_line);
    EXPECT_TRUE(short_line->rules.empty());
}

TEST(FirewallListing, FirewalldZoneAndRichRules) {
    constexpr std::string_view kListAll = R"(public (active)
  target: default
  interfaces:
  services: ssh dns mdns
  ports: 8080/tcp bogus 9000/sctp
  rich rules:
	rule family="ipv4" source address="10.0.0.0/8" port port="22" protocol="tcp" accept
)";
    constexpr std::string_view kRich =
        R"(rule family="ipv4" source address="10.0.0.0/8" port port="22" protocol="tcp" accept
rule family="ipv4" destination address="192.0.2.1" drop
rule family="ipv4" service="http" log prefix="x" level="info"
)";
    const auto snap = fw::parse_firewalld_detailed(kListAll, kRich, "public");
    ASSERT_EQ(snap.rules.size(), 8u);
    EXPECT_EQ(snap.rules[0].id, "fd:public:svc:1");
    EXPECT_EQ(snap.rules[0].comment, "service:ssh");
    EXPECT_EQ(snap.rules[1].port, "53");
    EXPECT_EQ(snap.rules[1].protocol, FirewallProtocol::Udp);
    EXPECT_EQ(snap.rules[2].id, "fd:public:svc:3");
    EXPECT_EQ(snap.rules[2].protocol, FirewallProtocol::Tcp);
    EXPECT_EQ(snap.rules[3].id, "fd:public:port:4");
    EXPECT_EQ(snap.rules[3].raw, "8080/tcp");
    EXPECT_EQ(snap.rules[4].id, "fd:public:port:5");
    EXPECT_EQ(snap.rules[4].protocol, FirewallProtocol::Any);
    const auto& rich = snap.rules[5];
    EXPECT_EQ(rich.id, "fd:public:rich:6");
    EXPECT_EQ(rich.source, "10.0.0.0/8");
    EXPECT_EQ(rich.port, "22");
    EXPECT_EQ(rich.protocol, FirewallProtocol::Tcp);
    EXPECT_EQ(snap.rules[6].source, "192.0.2.1");  // the first "address" key
    EXPECT_EQ(snap.rules[6].action, FirewallAction::Drop);
    EXPECT_EQ(snap.rules[7].action, FirewallAction::Allow);
    EXPECT_EQ(snap.rules[7].comment, "service:http");
    EXPECT_EQ(snap.default_policies.input, FirewallAction::Drop);
    EXPECT_EQ(snap.default_policies.output, FirewallAction::Allow);
    EXPECT_EQ(snap.default_policies.forward, FirewallAction::Drop);
    EXPECT_EQ(snap.raw_output, std::string(kListAll) + "\n---\n" + std::string(kRich));

    EXPECT_EQ(fw::strip_iface("10.0.0.1 on eth0"),
              (std::pair<std::string, std::optional<std::string>>{"10.0.0.1", "eth0"}));
    EXPECT_EQ(fw::parse_firewalld_rich(R"(rule port="22)", "port"), std::nullopt);
}

// ---- detection over canned outputs -----------------------------------------------------

class CannedRunner final : public fw::FirewallCommandRunner {
  public:
    struct Reply {
        std::string out;
        bool ok = true;
        bool start_fails = false;
    };
    std::map<std::string, Reply> replies;  // "prog arg…" -> reply; absent: cannot start
    std::vector<std::string> ran;

    tl::expected<fw::FirewallCommandOutput, std::string> run(
        const fw::FirewallCommand& c) override {
        std::string key = c.program;
        for (const auto& a : c.args) key += " " + a;
        ran.push_back(key);
        auto it = replies.find(key);
        if (it == replies.end() || it->second.start_fails)
            return tl::unexpected(std::string("No such file or directory (os error 2)"));
        return fw::FirewallCommandOutput{it->second.out, "", it->second.ok};
    }
};

TEST(FirewallDetection, EnginePerFrontEnd) {
    const std::string iptables_nft =
        "table ip filter {\n\tchain INPUT {\n\t\ttype filter hook input "
        "priority filter; policy accept;\n\t\ttcp dport 22 accept\n\t}\n}\n";
    struct Case {
        const char* name;
        std::map<std::string, CannedRunner::Reply> replies;
        FirewallEngineKind want;
    };
    const std::map<std::string, CannedRunner::Reply> all_present = {
        {"which ufw", {}}, {"which firewall-cmd", {}}, {"which nft", {}}, {"which iptables", {}}};
    auto with = [&](std::map<std::string, CannedRunner::Reply> extra) {
        auto m = all_present;
        for (auto& [k, v] : extra) m[k] = v;
        return m;
    };
    const std::vector<Case> cases = {
        {"ufw active", with({{"ufw status", {"Status: active\n"}}}), FirewallEngineKind::Ufw},
        {"ufw inactive, firewalld running",
         with({{"ufw status", {"Status: inactive\n"}}, {"firewall-cmd --state", {"running\n"}}}),
         FirewallEngineKind::Firewalld},
        {"firewalld without bus, nft ruleset",
         with({{"ufw status", {"Status: inactive\n"}},
               {"firewall-cmd --state", {"", false}},
               {"nft list ruleset", {"table inet filter {\n}\n"}}}),
         FirewallEngineKind::Nftables},
        {"iptables-nft tables only",
         with({{"ufw status", {"Status: inactive\n"}},
               {"firewall-cmd --state", {"", false}},
               {"nft list ruleset", {iptables_nft}}}),
         FirewallEngineKind::Iptables},
        {"empty ruleset",
         with({{"ufw status", {"Status: inactive\n"}}, {"nft list ruleset", {""}}}),
         FirewallEngineKind::Iptables},
        {"nothing installed", {{"which ufw", {"", false}}}, FirewallEngineKind::None},
        {"no which", {{"ufw status", {"Status: active\n"}}}, FirewallEngineKind::None},
    };
    for (const auto& c : cases) {
        CannedRunner runner;
        runner.replies = c.replies;
        EXPECT_EQ(fw::detect_engine(runner), c.want) << c.name;
    }

    // The listing fails with the engine's text; nothing further runs after a start failure.
    CannedRunner none;
    EXPECT_EQ(fw::collect_snapshot(none).error(), "no supported firewall engine detected");
    CannedRunner broken;
    broken.replies = {{"which iptables", {}}};
    EXPECT_EQ(fw::collect_snapshot(broken).error(), "No such file or directory (os error 2)");
    EXPECT_EQ(broken.ran.back(), "iptables-save");
    // iptables-save exiting non-zero still yields its rules; only the IPv4 tables are read.
    CannedRunner ipt;
    ipt.replies = {{"which iptables", {}},
                   {"iptables-save", {"*filter\n-A INPUT -j DROP\n", false}},
                   {"ip6tables-save", {"*filter\n-A INPUT -j ACCEPT\n"}}};
    auto snap = fw::collect_snapshot(ipt);
    ASSERT_TRUE(snap) << snap.error();
    ASSERT_EQ(snap->rule_count, 1u);
    EXPECT_EQ(snap->rules[0].id, "ipt:filter:INPUT:1");
    EXPECT_EQ(snap->raw_output, "*filter\n-A INPUT -j DROP\n");
    EXPECT_EQ(std::count(ipt.ran.begin(), ipt.ran.end(), "ip6tables-save"), 0);
}

TEST(FirewallDetection, PostureSummary) {
    {
        CannedRunner r;  // ufw installed but inactive: still ufw
        r.replies = {{"ufw status verbose", {"Status: inactive\n"}}};
        EXPECT_EQ(fw::detect_firewall(r), (fw::FirewallState{"ufw", "ufw", false, 0, false, {}}));
    }
    {
        CannedRunner r;
        r.replies = {{"ufw status verbose",
                      {"Status: active\nDefault: deny (incoming), allow (outgoing)\n\nTo  Action  "
                       "From\n--  ------  ----\n22/tcp  ALLOW IN  Anywhere\n80  ALLOW IN  "
                       "Anywhere\n\n53  ALLOW OUT  Anywhere\n"}}};
        EXPECT_EQ(fw::detect_firewall(r), (fw::FirewallState{"ufw", "ufw", true, 2, true, {}}));
    }
    {
        CannedRunner r;  // firewalld stopped, printing its state
        r.replies = {
            {"firewall-cmd --state", {"not running\n", false}},
            {"firewall-cmd --list-all", {"  rich rules:\n\trule family=\"ipv4\" accept\n"}}};
        EXPECT_EQ(fw::detect_firewall(r),
                  (fw::FirewallState{"firewalld", "firewalld", false, 1, false, {}}));
    }
    {
        CannedRunner r;  // firewalld silent and failing: on to nftables
        r.replies = {
            {"firewall-cmd --state", {"", false}},
            {"nft list ruleset",
             {"table inet f {\n chain input {\n  type filter hook input priority 0; policy "
              "drop;\n }\n}\n"}}};
        EXPECT_EQ(fw::detect_firewall(r),
                  (fw::FirewallState{"nftables", "nftables", false, 0, true, {}}));
    }
    {
        CannedRunner r;
        r.replies = {{"iptables -S", {"-P INPUT DROP\n-P FORWARD ACCEPT\n-P OUTPUT ACCEPT\n"}}};
        EXPECT_EQ(fw::detect_firewall(r),
                  (fw::FirewallState{"iptables", "iptables", true, 0, true, {}}));
    }
    {
        CannedRunner r;
        EXPECT_EQ(fw::detect_firewall(r), (fw::FirewallState{"none", "none", false, 0, false, {}}));
    }
}

}  // namespace
