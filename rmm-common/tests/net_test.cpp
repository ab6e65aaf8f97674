#include <rmm_common/ids.hpp>
#include <rmm_common/net.hpp>

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>

namespace nc = rmm_common::netclass;

namespace {

nc::IpAddr ip(std::string_view s) {
    auto a = nc::parse_ip(s);
    EXPECT_TRUE(a.has_value()) << s;
    return a.value_or(nc::IpAddr::v4({0, 0, 0, 0}));
}

TEST(NetClass, IsPrivateIpTable) {
    struct Case {
        std::string_view text;
        bool is_private;
    };
    const Case cases[] = {
        {" 192.168.1.10 ", true},
        {"\xC2\xA0"
         "10.1.2.3\xE3\x80\x80",
         true},  // Unicode white space trimmed
        {"100.64.0.1", true},
        {"100.127.255.255", true},
        {"100.128.0.1", false},
        {"172.31.255.255", true},
        {"172.32.0.1", false},
        {"172.15.255.255", false},
        {"169.254.10.1", true},
        {"0.1.2.3", true},
        {"127.255.0.1", true},
        {"8.8.8.8", false},
        {"255.255.255.255", false},
        {"224.0.0.1", false},
        {"192.0.2.1", false},
        {"fe80::1%eth0", true},
        {"10.0.0.1%eth0", true},
        {"febf:ffff::1", true},
        {"fec0::1", false},
        {"fc00::1", true},
        {"fdff::1", true},
        {"::ffff:10.1.2.3", true},
        {"::ffff:8.8.8.8", false},
        {"::10.1.2.3", true},
        {"::", true},
        {"::1", true},
        {"::2", true},  // IPv4-compatible 0.0.0.2, inside 0.0.0.0/8
        {"2001:db8::1", false},
        {"64:ff9b::a00:1", false},
        {"ff02::1", false},
        {"010.0.0.1", false},
        {"10.0.0", false},
        {"10.0.0.1.5", false},
        {"0x0a.0.0.1", false},
        {"+10.0.0.1", false},
        {"localhost", false},
        {"[::1]", false},
        {"fe80::1/64", false},
        {"", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(nc::is_private_ip(c.text), c.is_private) << "'" << c.text << "'";
}

TEST(NetClass, LoopbackAndFamily) {
    EXPECT_TRUE(nc::is_loopback_addr(ip("127.255.0.1")));
    EXPECT_TRUE(nc::is_loopback_addr(ip("::ffff:127.0.0.1")));
    EXPECT_TRUE(nc::is_loopback_addr(ip("::127.0.0.1")));
    EXPECT_TRUE(nc::is_loopback_addr(ip("::1")));
    EXPECT_FALSE(nc::is_loopback_addr(ip("::2")));
    EXPECT_FALSE(nc::is_loopback_addr(ip("10.0.0.1")));
    EXPECT_FALSE(nc::is_loopback_addr(ip("::")));

    struct Case {
        std::string_view text;
        nc::IpFamily family;
    };
    const Case cases[] = {
        {"10.0.0.1", nc::IpFamily::Ipv4},
        {" 10.0.0.1\n", nc::IpFamily::Ipv4},
        {"fe80::1%eth0", nc::IpFamily::Ipv6},
        {"10.0.0.1%eth0", nc::IpFamily::None},
        {"", nc::IpFamily::None},
        {"::ffff:1.2.3.4", nc::IpFamily::Ipv6},
        {"example.com", nc::IpFamily::None},
        {"1:2:3:4:5:6:7:8", nc::IpFamily::Ipv6},
    };
    for (const auto& c : cases) EXPECT_EQ(nc::ip_family(c.text), c.family) << c.text;
}

TEST(NetClass, Ipv6TextForms) {
    // Accepted forms agree with the C library's parser; refused ones are refused by both.
    for (std::string_view ok :
         {"::", "::1", "1::", "1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7::", "::2:3:4:5:6:7:8", "1::8",
          "ABCD:ef01::", "0000:0000::0001", "::ffff:1.2.3.4", "1:2:3:4:5:6:1.2.3.4", "::1.2.3.4"}) {
        auto a = nc::parse_ipv6(ok);
        ASSERT_TRUE(a.has_value()) << ok;
        unsigned char buf[16];
        ASSERT_EQ(inet_pton(AF_INET6, std::string(ok).c_str(), buf), 1) << ok;
        EXPECT_EQ(std::memcmp(buf, a->v6_octets().data(), 16), 0) << ok;
    }
    for (std::string_view bad :
         {":", ":::", "1:::2", "1::2::3", "1:2:3:4:5:6:7:8:9",
          "1:2:3:4:5:6:7:8::", "12345::", "g::1", ":1::", "1::2:", "1:2:3:4:5:6:7", "::1.2.3",
          "::1.2.3.04", "1.2.3.4::", "::ffff:1.2.3.4:5", "fe80::1%eth0", "[::1]", " ::1", "::1 "}) {
        EXPECT_FALSE(nc::parse_ipv6(bad).has_value()) << bad;
    }
}

TEST(NetClass, Rfc5952Formatting) {
    struct Case {
        std::string_view in, out;
    };
    const Case cases[] = {
        {"::", "::"},
        {"::1", "::1"},
        {"2001:0DB8:0000:0000:0000:0000:0000:0001", "2001:db8::1"},
        {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},  // one zero group is not shortened
        {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},     // first of equal runs
        {"2001:0:0:1:0:0:0:1", "2001:0:0:1::1"},           // longest run
        {"::ffff:192.0.2.1", "::ffff:192.0.2.1"},
        {"::192.0.2.1", "::c000:201"},
        {"fe80::", "fe80::"},
        {"1:0:0:0:0:0:0:0", "1::"},
        {"10.20.30.40", "10.20.30.40"},
    };
    for (const auto& c : cases) EXPECT_EQ(nc::to_string(ip(c.in)), c.out) << c.in;
}

TEST(NetClass, PrivateOrRelayedToPrivateScreening) {
    struct Case {
        std::string_view text;
        bool refused;
    };
    const Case cases[] = {
        {"8.8.8.8", false},
        {"0.0.0.0", true},
        {"0.1.2.3", true},
        {"10.0.0.1", true},
        {"100.64.0.1", true},
        {"100.127.255.255", true},
        {"100.128.0.1", false},
        {"127.0.0.1", true},
        {"169.254.169.254", true},
        {"172.16.0.1", true},
        {"172.32.0.1", false},
        {"192.168.0.1", true},
        // Special-purpose but not private: benchmarking, documentation, reserved, multicast.
        {"198.18.0.1", false},
        {"192.0.2.1", false},
        {"203.0.113.1", false},
        {"240.0.0.1", false},
        {"224.0.0.1", false},
        {"255.255.255.255", false},
        {"::", true},  // IPv4-compatible 0.0.0.0
        {"::1", true},
        {"fe80::1", true},
        {"febf::1", true},
        {"fec0::1", false},
        {"fc00::1", true},
        {"fd12:3456::1", true},
        {"ff02::1", false},
        {"2001:db8::1", false},
        {"2606:4700::1111", false},
        {"::ffff:8.8.8.8", false},
        {"::ffff:10.0.0.1", true},
        {"::8.8.8.8", false},
        {"::10.0.0.1", true},
        {"64:ff9b::808:808", false},
        {"64:ff9b::a00:1", true},
        {"64:ff9b::7f00:1", true},
        {"64:ff9b:1::a00:1", false},  // local-use prefix: not the well-known NAT64 form
        {"2002:808:808::1", false},
        {"2002:a00:1::1", true},
        {"2002:c0a8:101::1", true},
        {"2001:0:808:808::f7f7:f7f7", false},  // Teredo: server 8.8.8.8, client 8.8.8.8
        {"2001:0:a00:1::f7f7:f7f7", true},     // server 10.0.0.1
        {"2001:0:808:808::f5ff:fffe", true},   // client 10.0.0.1
        {"2001::1", true},                     // server 0.0.0.0
        {"2001:1::1", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(nc::is_private_or_relays_to_private(ip(c.text)), c.refused) << c.text;
}

TEST(Ids, UuidLike) {
    struct Case {
        std::string_view text;
        bool ok;
    };
    const Case cases[] = {
        {"123e4567-e89b-12d3-a456-426614174000", true},
        {"123E4567-E89B-12D3-A456-426614174000", true},
        {"123e4567-E89b-12d3-A456-426614174000", true},
        {"00000000-0000-0000-0000-000000000000", true},
        {"{123e4567-e89b-12d3-a456-426614174000}", false},
        {"123e4567-e89b-12d3-a456-4266141740000", false},
        {"123e4567-e89b-12d3-a456-42661417400", false},
        {"123e4567e-89b-12d3-a456-426614174000", false},
        {"123e4567-e89b-12d3-a456-42661417400g", false},
        {" 123e4567-e89b-12d3-a456-42661417400", false},
        {"123e4567+e89b-12d3-a456-426614174000", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(rmm_common::ids::is_uuid_like(c.text), c.ok) << c.text;
}

TEST(Ids, SafeIdIsOneSubjectTokenAndOnePathSegment) {
    using namespace std::string_literals;
    struct Case {
        std::string text;
        bool ok;
    };
    const Case cases[] = {
        {"123e4567-e89b-12d3-a456-426614174000", true},
        {"agent_01-A", true},
        {"x", true},
        {std::string(128, 'a'), true},
        {std::string(129, 'a'), false},
        {"", false},
        {"a/../../admin/x?y=1#", false},
        {"..", false},
        {"a.b", false},  // a subject separator
        {"a*", false},
        {"a>", false},
        {"a b", false},
        {"a\nb", false},
        {"a\0b"s, false},
        {"caf\xc3\xa9", false},  // ASCII only
        {"a%2F", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(rmm_common::ids::is_safe_id(c.text), c.ok) << c.text.size() << " " << c.text;
}

}  // namespace
