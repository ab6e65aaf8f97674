// The adapters against the real engines (iptables, nftables, ufw) in private namespaces:
// add, delete, replace, snapshot, persist, and restore back to exactly the prior state.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <rmm_platform_linux/security/firewall.hpp>

#include "ns_support.hpp"
#include "rmm_firewall/firewall_writer.hpp"

namespace fr = rmm_common::firewall;
namespace fw = rmm_platform_linux::security::firewall;
using fr::FirewallAction;
using fr::FirewallChain;
using fr::FirewallEngineKind;
using fr::FirewallProtocol;
using fwtest::sh;
using rmm_firewall::FirewallRule;
using rmm_firewall::select_adapter;

namespace {

std::string read(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

class Engines : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!fwtest::in_test_namespace()) {
            GTEST_SKIP() << fwtest::outside_namespace_reason();
        }
    }
};

TEST_F(Engines, IptablesAddDeleteReplacePersistRestore) {
    sh("iptables -F; iptables -t nat -F; ip6tables -F; rm -rf /etc/iptables");
    sh("iptables -A INPUT -s 192.0.2.7 -j DROP; ip6tables -A INPUT -p tcp --dport 443 -j ACCEPT");
    const auto before = fwtest::iptables_state();
    const auto ip6_before = sh("ip6tables-save | grep -v '^#'");
    auto a = select_adapter(FirewallEngineKind::Iptables, fw::system_firewall_runner());
    ASSERT_EQ(a->engine(), FirewallEngineKind::Iptables);
    auto snap = a->snapshot();
    ASSERT_TRUE(snap) << snap.error();

    FirewallRule ssh;
    ssh.chain = FirewallChain::Input;
    ssh.action = FirewallAction::Allow;
    ssh.protocol = FirewallProtocol::Tcp;
    ssh.source = "any";
    ssh.port = "22";
    ssh.conn_state = {{"NEW", "established"}};
    ssh.comment = "ssh in";
    auto id = a->add(ssh);
    ASSERT_TRUE(id) << id.error();
    EXPECT_EQ(*id, "ipt:filter:INPUT:2");
    EXPECT_NE(
        sh("iptables -S INPUT")
            .find("-A INPUT -p tcp -m tcp --dport 22 -m state --state NEW,ESTABLISHED -m comment "
                  "--comment \"ssh in\" -j ACCEPT"),
        std::string::npos)
        << sh("iptables -S INPUT");

    FirewallRule masq;
    masq.chain = FirewallChain::NatPost;
    masq.action = FirewallAction::Allow;
    masq.interface_out = "eth0";
    auto nat = a->add(masq);
    ASSERT_TRUE(nat) << nat.error();
    EXPECT_EQ(*nat, "ipt:nat:POSTROUTING:1");

    // The engine's refusal comes back as its standard error.
    FirewallRule bad = ssh;
    bad.source = "10.0.0.0/99";
    auto refused = a->add(bad);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().find("iptables"), std::string::npos) << refused.error();

    FirewallRule dns;
    dns.chain = FirewallChain::Input;
    dns.action = FirewallAction::Reject;
    dns.protocol = FirewallProtocol::Udp;
    dns.port = "53";
    auto replaced = a->replace(*id, dns);
    ASSERT_TRUE(replaced) << replaced.error();
    EXPECT_EQ(*replaced, "ipt:filter:INPUT:2");
    EXPECT_EQ(sh("iptables -S INPUT | grep -c 'dport 22'"), "0\n");
    ASSERT_TRUE(a->remove(*replaced));
    EXPECT_EQ(a->remove("ipt:filter:INPUT:9").error().empty(), false);

    // Persist: no /etc/iptables and no working "service iptables save".
    auto persisted = a->persist();
    ASSERT_FALSE(persisted);
    EXPECT_EQ(persisted.error(), "no iptables persistence path found");
    std::filesystem::create_directories("/etc/iptables");
    ASSERT_TRUE(a->persist());
    EXPECT_NE(read("/etc/iptables/rules.v4").find("-A POSTROUTING -o eth0 -j ACCEPT"),
              std::string::npos);
    EXPECT_FALSE(std::filesystem::exists("/etc/iptables/rules.v6"));

    if (auto restored = a->restore(*snap); !restored) FAIL() << restored.error();
    EXPECT_EQ(fwtest::iptables_state(), before);
    // The snapshot holds the IPv4 tables only; the IPv6 ones are left as they are.
    EXPECT_EQ(snap->find("192.0.2.7") != std::string::npos, true);
    EXPECT_EQ(snap->find("443"), std::string::npos);
    EXPECT_EQ(sh("ip6tables-save | grep -v '^#'"), ip6_before);
    // A snapshot of an earlier version with an IPv6 half: only the IPv4 part is restored.
    if (auto restored =
            a->restore(*snap + "### ip6tables-save ###\n*filter\n-A INPUT -s fe80::1 -j DROP\n"
                               "COMMIT\n");
        !restored)
        FAIL() << restored.error();
    EXPECT_EQ(fwtest::iptables_state(), before);
    // A table that came after the snapshot is emptied too (iptables-restore alone keeps the
    // tables its input does not name); a mangle rule is deleted by its listed id.
    sh("iptables -t mangle -A PREROUTING -s 192.0.2.9 -j ACCEPT");
    ASSERT_EQ(snap->find("*mangle"), std::string::npos);
    ASSERT_TRUE(a->remove("ipt:mangle:PREROUTING:1"));
    sh("iptables -t mangle -A PREROUTING -s 192.0.2.9 -j ACCEPT");
    if (auto restored = a->restore(*snap); !restored) FAIL() << restored.error();
    EXPECT_EQ(sh("iptables -t mangle -S PREROUTING | grep -c 192.0.2.9"), "0\n");
    // Ids whose parts would be options reach iptables, which refuses them.
    for (const char* forged : {"ipt:-F:INPUT:1", "ipt:filter:-F:1", "ipt:filter:INPUT:-F",
                               "ipt:filter:INPUT:-s192.0.2.7", "ipt:filter:INPUT:1 -F"}) {
        auto r = a->remove(forged);
        EXPECT_FALSE(r) << forged;
    }
    EXPECT_EQ(fwtest::iptables_state().find("*mangle") == std::string::npos ||
                  sh("iptables -t mangle -S | grep -c '^-A'") == "0\n",
              true);
    EXPECT_NE(sh("iptables -S INPUT").find("192.0.2.7"), std::string::npos);
    auto broken = a->restore("*filter\n-A NOSUCHCHAIN -j DROP\nCOMMIT\n");
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error(), "iptables-restore failed");
    EXPECT_EQ(fwtest::iptables_state(), before);
}

TEST_F(Engines, NftablesAddDeleteReplacePersistRestore) {
    sh("nft flush ruleset; nft add table inet filter; "
       "nft add chain inet filter input '{ type filter hook input priority 0; policy accept; }'; "
       "nft add chain inet filter forward '{ type filter hook forward priority 0; }'; "
       "nft add rule inet filter input iifname lo accept");
    const auto before = sh("nft list ruleset");
    auto a = select_adapter(FirewallEngineKind::Nftables, fw::system_firewall_runner());
    auto snap = a->snapshot();
    ASSERT_TRUE(snap) << snap.error();
    EXPECT_EQ(*snap, before);

    FirewallRule rule;
    rule.chain = FirewallChain::Input;
    rule.action = FirewallAction::Allow;
    rule.interface_in = "eth0";
    rule.source = "any";
    rule.protocol = FirewallProtocol::Tcp;
    rule.port = "22";
    rule.conn_state = {{"new", "established"}};
    rule.comment = "# handle 99";
    auto id = a->add(rule);
    ASSERT_TRUE(id) << id.error();
    const auto listed = sh("nft -a list chain inet filter input");
    const auto handle = id->substr(id->rfind(':') + 1);
    EXPECT_EQ(id->rfind("nft:inet:filter:input:", 0), 0u) << *id;
    EXPECT_NE(listed.find("iifname \"eth0\" tcp dport 22 ct state established,new accept comment "
                          "\"# handle 99\" # handle " +
                          handle),
              std::string::npos)
        << listed;
    // Read back from the chain's listing by the first "# handle " of each line, the highest
    // handle would be the loopback rule's: the new rule's comment hides its own handle. The
    // add takes it from the echo of the rule instead.
    std::uint64_t first_marker_highest = 0;
    std::istringstream lines(listed);
    for (std::string line; std::getline(lines, line);) {
        const auto p = line.find("# handle ");
        if (p == std::string::npos) continue;
        std::istringstream word(line.substr(p + 9));
        std::string w;
        word >> w;
        if (!w.empty() && w.find_first_not_of("0123456789") == std::string::npos)
            first_marker_highest = std::max<std::uint64_t>(first_marker_highest, std::stoull(w));
    }
    EXPECT_NE(std::to_string(first_marker_highest), handle) << listed;
    EXPECT_NE(listed.find("iifname \"lo\" accept # handle " + std::to_string(first_marker_highest)),
              std::string::npos)
        << listed;

    FirewallRule v6 = rule;
    v6.source = "fe80::1";
    auto r6 = a->add(v6);
    ASSERT_FALSE(r6);
    EXPECT_NE(r6.error().find("Error"), std::string::npos) << r6.error();

    FirewallRule fwd;
    fwd.chain = FirewallChain::Forward;
    fwd.action = FirewallAction::Drop;
    fwd.destination = "192.0.2.1";
    auto replaced = a->replace(*id, fwd);
    ASSERT_TRUE(replaced) << replaced.error();
    EXPECT_EQ(replaced->rfind("nft:inet:filter:forward:", 0), 0u);
    EXPECT_EQ(sh("nft list chain inet filter input | grep -c dport"), "0\n");
    ASSERT_TRUE(a->remove(*replaced));
    EXPECT_EQ(sh("nft list chain inet filter forward | grep -c 192.0.2.1"), "0\n");

    // Persist writes the ruleset to /etc/nftables.conf, and only when the file exists.
    ASSERT_TRUE(a->persist());
    EXPECT_EQ(read("/etc/nftables.conf"), sh("nft list ruleset"));
    std::filesystem::remove("/etc/nftables.conf");
    EXPECT_EQ(a->persist().error(), "/etc/nftables.conf not present \u2014 persistence skipped");

    ASSERT_TRUE(a->add(rule));
    if (auto restored = a->restore(*snap); !restored) FAIL() << restored.error();
    EXPECT_EQ(sh("nft list ruleset"), before);
    // A failing script keeps the ruleset as it was (one transaction with the flush).
    auto broken = a->restore("table inet filter { chain input { bogus } }\n");
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error(), "nft restore failed");
    EXPECT_EQ(sh("nft list ruleset"), before);
}

TEST_F(Engines, UfwAddDeleteReplaceRestore) {
    ASSERT_EQ(fwtest::sh_status("ufw --force reset >/dev/null && ufw --force enable >/dev/null"),
              0);
    sh("ufw allow 8080/tcp >/dev/null");
    const auto before = sh("ufw status numbered");
    auto a = select_adapter(FirewallEngineKind::Ufw, fw::system_firewall_runner());
    auto snap = a->snapshot();
    ASSERT_TRUE(snap) << snap.error();
    EXPECT_EQ(snap->rfind("=== /etc/ufw/user.rules ===\n", 0), 0u);
    EXPECT_NE(snap->find("=== /etc/ufw/user6.rules ===\n"), std::string::npos);

    FirewallRule ssh;
    ssh.chain = FirewallChain::Input;
    ssh.action = FirewallAction::Allow;
    ssh.source = "any";
    ssh.port = "22";
    ssh.protocol = FirewallProtocol::Tcp;
    ssh.comment = "ssh in";
    auto id = a->add(ssh);
    ASSERT_TRUE(id) << id.error();
    // [1] 8080/tcp, [2] 22/tcp (new), then the IPv6 twins.
    EXPECT_EQ(*id, "ufw:2") << sh("ufw status numbered");

    FirewallRule deny;
    deny.chain = FirewallChain::Input;
    deny.action = FirewallAction::Drop;
    deny.source = "10.0.0.0/8";
    deny.port = "80";
    deny.protocol = FirewallProtocol::Tcp;
    auto id2 = a->add(deny);
    ASSERT_TRUE(id2) << id2.error();
    EXPECT_EQ(*id2, "ufw:3") << sh("ufw status numbered");
    EXPECT_NE(
        sh("ufw status numbered").find("[ 3] 80/tcp                     DENY IN     10.0.0.0/8"),
        std::string::npos)
        << sh("ufw status numbered");
    // The highest number after the add would name another rule: the IPv6 twin of the SSH
    // rule (an IPv4 source has no twin), which a delete of that number would remove.
    EXPECT_NE(sh("ufw status numbered").find("[ 5] 22/tcp (v6)"), std::string::npos)
        << sh("ufw status numbered");

    // "port" needs "to": without it ufw refuses the words, and after "from" it would make
    // the port a source port.
    EXPECT_NE(sh("ufw allow in port 22 proto tcp 2>&1").find("Need 'to' or 'from' clause"),
              std::string::npos);
    sh("ufw deny in from 192.0.2.0/24 port 81 proto tcp >/dev/null");
    EXPECT_NE(sh("ufw status numbered")
                  .find("Anywhere                   DENY IN     192.0.2.0/24 "
                        "81/tcp"),
              std::string::npos)
        << sh("ufw status numbered");
    sh("ufw --force delete 4 >/dev/null");

    FirewallRule out;
    out.chain = FirewallChain::Output;
    out.action = FirewallAction::Reject;
    out.destination = "192.0.2.1";
    auto replaced = a->replace(*id2, out);
    ASSERT_TRUE(replaced) << replaced.error();
    EXPECT_EQ(sh("ufw status numbered | grep -c 10.0.0.0/8"), "0\n");
    // An id that is no rule number reaches ufw, which refuses it.
    auto word = a->remove("ufw:allow 8080/tcp");
    ASSERT_FALSE(word);
    EXPECT_NE(word.error().find("Invalid syntax"), std::string::npos) << word.error();
    ASSERT_TRUE(a->remove("ufw:1"));
    ASSERT_TRUE(a->persist());

    // The files named in the headers are written; lines before the first header are not.
    if (auto restored = a->restore("dropped\n=== /mnt/ufw-a ===\nx\n\n=== /mnt/ufw-b ===\ny");
        !restored)
        FAIL() << restored.error();
    EXPECT_EQ(read("/mnt/ufw-a"), "x\n\n");
    EXPECT_EQ(read("/mnt/ufw-b"), "y\n");
    if (auto restored = a->restore("no header\n"); !restored) FAIL() << restored.error();

    if (auto restored = a->restore(*snap); !restored) FAIL() << restored.error();
    EXPECT_EQ(sh("ufw status numbered"), before);
    sh("ufw --force disable >/dev/null");
}

}  // namespace
