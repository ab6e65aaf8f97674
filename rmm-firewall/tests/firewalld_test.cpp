// The firewalld adapter against a real firewalld on a private system bus, in private
// network and mount namespaces.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <rmm_platform_linux/security/firewall.hpp>

#include "ns_support.hpp"
#include "rmm_firewall/firewall_writer.hpp"

namespace fr = rmm_common::firewall;
namespace fw = rmm_platform_linux::security::firewall;
using fr::FirewallAction;
using fr::FirewallEngineKind;
using fr::FirewallProtocol;
using fwtest::sh;
using rmm_firewall::FirewallRule;

namespace {

class Firewalld : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        if (!fwtest::in_test_namespace()) return;
        std::filesystem::create_directories("/run/dbus");
        bus_ = fwtest::spawn_child({"dbus-daemon", "--system", "--nofork", "--nopidfile"});
        for (int i = 0; i < 100 && !std::filesystem::exists("/run/dbus/system_bus_socket"); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        daemon_ = fwtest::spawn_child({"firewalld", "--nofork", "--nopid"});
        for (int i = 0; i < 200 && sh("firewall-cmd --state 2>/dev/null") != "running\n"; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    static void TearDownTestSuite() {
        fwtest::stop_child(daemon_);
        fwtest::stop_child(bus_);
        if (fwtest::in_test_namespace()) fwtest::kill_namespace_strays();
    }
    void SetUp() override {
        if (!fwtest::in_test_namespace()) {
            GTEST_SKIP() << fwtest::outside_namespace_reason();
        }
        ASSERT_EQ(sh("firewall-cmd --state"), "running\n");
    }
    static pid_t bus_;
    static pid_t daemon_;
};
pid_t Firewalld::bus_ = -1;
pid_t Firewalld::daemon_ = -1;

TEST_F(Firewalld, DetectListAddDeleteSnapshotRestorePersist) {
    EXPECT_EQ(fw::detect_engine(), FirewallEngineKind::Firewalld);
    // The posture summary asks ufw first: installed here, its status exits 0.
    EXPECT_EQ(fw::detect_firewall().product_name, "ufw");
    sh("firewall-cmd --add-port 8080/tcp --zone public >/dev/null");
    const auto lists = [] {
        return sh(
            "firewall-cmd --list-rich-rules --zone public; firewall-cmd --list-ports --zone "
            "public; firewall-cmd --list-services --zone public");
    };
    const auto before = lists();
    auto a =
        rmm_firewall::select_adapter(FirewallEngineKind::Firewalld, fw::system_firewall_runner());
    auto snap = a->snapshot();
    ASSERT_TRUE(snap) << snap.error();
    EXPECT_EQ(snap->rfind("ZONE=public\n---RICH---\n", 0), 0u) << *snap;

    FirewallRule rule;
    rule.source = "10.0.0.0/8";
    rule.port = "22";
    rule.protocol = FirewallProtocol::Tcp;
    rule.action = FirewallAction::Allow;
    auto id = a->add(rule);
    ASSERT_TRUE(id) << id.error();
    EXPECT_EQ(
        *id,
        "fd:public:rich:rule%20family=%22ipv4%22%20source%20address=%2210.0.0.0/8%22%20port%20"
        "port=%2222%22%20protocol=%22tcp%22%20accept");
    const std::string rich =
        R"(rule family="ipv4" source address="10.0.0.0/8" port port="22" protocol="tcp" accept)";
    EXPECT_EQ(sh("firewall-cmd --list-rich-rules --zone public"), rich + "\n");

    // The listing reads the zone and its rich rules.
    auto listed = fw::collect_snapshot();
    ASSERT_TRUE(listed) << listed.error();
    EXPECT_EQ(listed->engine, FirewallEngineKind::Firewalld);
    bool found = false;
    for (const auto& r : listed->rules)
        found = found || (r.raw == rich && r.source == "10.0.0.0/8" && r.port == "22");
    EXPECT_TRUE(found);

    // Listed ids of ports and services are refused; a listed rich id (a running number) and
    // a zone that does not exist reach firewall-cmd, which refuses them and changes nothing.
    EXPECT_EQ(a->remove("fd:public:port:3").error(), "bad id");
    EXPECT_EQ(a->remove("fd:public:svc:1").error(), "bad id");
    auto numbered = a->remove("fd:public:rich:1");
    ASSERT_FALSE(numbered);
    EXPECT_FALSE(numbered.error().empty());
    auto elsewhere = a->remove("fd:pub lic:rich:" + id->substr(id->find("rich:") + 5));
    ASSERT_FALSE(elsewhere);
    EXPECT_NE(elsewhere.error().find("pub lic"), std::string::npos) << elsewhere.error();
    EXPECT_EQ(sh("firewall-cmd --list-rich-rules --zone public"), rich + "\n");

    // A rich rule made by other hands is removed through its encoded text too.
    const std::string foreign = R"(rule family="ipv4" service name="http" log prefix="web" accept)";
    sh("firewall-cmd --add-rich-rule '" + foreign + "' --zone public >/dev/null");
    auto removed = a->remove("fd:public:rich:" + rmm_firewall::rich_encode(foreign));
    ASSERT_TRUE(removed) << removed.error();
    EXPECT_EQ(sh("firewall-cmd --list-rich-rules --zone public"), rich + "\n");

    ASSERT_TRUE(a->remove(*id));
    EXPECT_EQ(sh("firewall-cmd --list-rich-rules --zone public"), "\n");

    FirewallRule icmp = rule;
    icmp.protocol = FirewallProtocol::Icmp;
    icmp.action = FirewallAction::Log;
    EXPECT_EQ(a->add(icmp).error(), "firewalld: port requires tcp/udp");

    ASSERT_TRUE(a->add(rule));
    sh("firewall-cmd --remove-port 8080/tcp --zone public; firewall-cmd --add-service http --zone "
       "public");
    ASSERT_TRUE(a->restore(*snap));
    EXPECT_EQ(lists(), before);

    ASSERT_TRUE(a->persist());
}

}  // namespace
