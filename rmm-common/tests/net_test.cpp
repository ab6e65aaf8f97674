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

// The one screen of outgoing connections (uploads refuse all but Public, synthetic checks
// refuse Internal): every translated or relayed form is judged by the IPv4 address it
// carries.
TEST(NetClass, TargetReachJudgesEveryRelayedFormByItsIpv4Address) {
    using R = nc::Reach;
    struct Case {
        std::string_view text;
        R reach;
    };
    const Case cases[] = {
        {"8.8.8.8", R::Public},
        {"0.0.0.0", R::Internal},
        {"0.1.2.3", R::Internal},
        {"10.0.0.1", R::Internal},
        {"100.64.0.1", R::Internal},
        {"100.127.255.255", R::Internal},
        {"100.128.0.1", R::Public},
        {"127.0.0.1", R::Loopback},
        {"169.254.169.254", R::Internal},
        {"172.16.0.1", R::Internal},
        {"172.32.0.1", R::Public},
        {"192.168.0.1", R::Internal},
        // Special-purpose but not private: benchmarking, documentation, reserved, multicast.
        {"198.18.0.1", R::Public},
        {"192.0.2.1", R::Public},
        {"203.0.113.1", R::Public},
        {"240.0.0.1", R::Public},
        {"224.0.0.1", R::Public},
        {"255.255.255.255", R::Public},
        {"::", R::Internal},  // IPv4-compatible 0.0.0.0
        {"::1", R::Loopback},
        {"fe80::1", R::Internal},
        {"febf::1", R::Internal},
        {"fc00::1", R::Internal},
        {"fd12:3456::1", R::Internal},
        {"ff02::1", R::Public},
        {"2001:db8::1", R::Public},
        {"2606:4700::1111", R::Public},
        // IPv4-mapped and IPv4-compatible: this host's loopback stays loopback.
        {"::ffff:8.8.8.8", R::Public},
        {"::ffff:10.0.0.1", R::Internal},
        {"::ffff:127.0.0.1", R::Loopback},
        {"::8.8.8.8", R::Public},
        {"::10.0.0.1", R::Internal},
        {"::127.0.0.1", R::Loopback},
        // Site-local.
        {"fec0::1", R::Internal},
        {"feff:1::1", R::Internal},
        // IPv4-translated ::ffff:0:a.b.c.d: the translator's loopback is not this host's.
        {"::ffff:0:a00:1", R::Internal},
        {"::ffff:0:c0a8:101", R::Internal},
        {"::ffff:0:7f00:1", R::Internal},
        {"::ffff:0:808:808", R::Public},
        // NAT64, well-known prefix.
        {"64:ff9b::808:808", R::Public},
        {"64:ff9b::a00:1", R::Internal},
        {"64:ff9b::7f00:1", R::Internal},
        {"64:ff9b:0:1::a00:1", R::Public},  // not in a NAT64 prefix
        // Local-use NAT64 under its 96-, 64-, 56- and 48-bit formats.
        {"64:ff9b:1::a00:1", R::Internal},
        {"64:ff9b:1::c0a8:101", R::Internal},
        {"64:ff9b:1::7f00:1", R::Internal},
        {"64:ff9b:1::808:808", R::Public},
        {"64:ff9b:1:abcd:ef:0:808:808", R::Public},
        // Each with a public address in the last 32 bits, as a translator that ignores the
        // suffix would take it.
        {"64:ff9b:1:0:a:0:100:0", R::Internal},        // /64: 10.0.0.1 in octets 9-12
        {"64:ff9b:1:a:0:1:808:808", R::Internal},      // /56: 10.0.0.1 in octets 7, 9-11
        {"64:ff9b:1:a00:0:100:808:808", R::Internal},  // /48: 10.0.0.1 in octets 6-7, 9-10
        {"64:ff9b:1:808:8:800:808:808", R::Public},    // 8.8.8.x under every format
        // 6to4.
        {"2002:808:808::1", R::Public},
        {"2002:a00:1::1", R::Internal},
        {"2002:c0a8:101::1", R::Internal},
        {"2002:7f00:1::1", R::Internal},
        // Teredo: the server, then the client (inverted).
        {"2001:0:808:808::f7f7:f7f7", R::Public},
        {"2001:0:a00:1::f7f7:f7f7", R::Internal},
        {"2001:0:808:808::f5ff:fffe", R::Internal},
        {"2001::1", R::Internal},  // server 0.0.0.0
        {"2001:1::1", R::Public},
        // ISATAP interface ids under a global prefix.
        {"2001:db8:1:2::5efe:a00:1", R::Internal},
        {"2001:db8:1:2:200:5efe:c0a8:101", R::Internal},
        {"2001:db8:1:2::5efe:808:808", R::Public},
        {"2001:db8:1:2:300:5efe:a00:1", R::Public},  // not an ISATAP id
    };
    for (const auto& c : cases) {
        EXPECT_EQ(nc::target_reach(ip(c.text)), c.reach) << c.text;
        EXPECT_EQ(nc::is_private_or_relays_to_private(ip(c.text)), c.reach != R::Public) << c.text;
    }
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
        {"a\x7f", false},
        {"a\xc2\x85", false},   // a C1 control character
        {"a\xc2\xa0z", false},  // Unicode white space
        {"a\xe3\x80\x80z", false},
        {"a\xc3", false},  // not UTF-8
        {"caf\xc3\xa9", true},
        {"a%2F", true},  // percent-encoded where it goes into a URL
        {"agent:1+x=@y", true},
        {"\\", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(rmm_common::ids::is_safe_id(c.text), c.ok) << c.text.size() << " " << c.text;
}

}  // namespace
