#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "rmm_synthetic/ssrf.hpp"

namespace {

namespace ssrf = rmm_synthetic::ssrf;
namespace nc = rmm_common::netclass;

TEST(Screen, RefusedAndAllowedLiterals) {
    struct Case {
        const char* host;
        bool refused;
    };
    const std::vector<Case> cases = {
        // Private ranges, and their IPv4-compatible and IPv4-mapped forms.
        {"0.0.0.0", true},
        {"0.1.2.3", true},
        {"10.1.2.3", true},
        {"100.64.0.1", true},
        {"169.254.169.254", true},
        {"172.20.0.5", true},
        {"192.168.1.1", true},
        {"fe80::1", true},
        {"fc00::1", true},
        {"fd12:3456::1", true},
        {"::", true},
        {"::ffff:192.168.1.1", true},
        {"::10.0.0.1", true},
        // Loopback stays allowed, in every form that is this host's.
        {"127.0.0.1", false},
        {"127.255.0.1", false},
        {"::1", false},
        {"::ffff:127.0.0.1", false},
        {"::127.0.0.1", false},
        // Every other address: public, benchmarking, multicast, broadcast, documentation.
        {"8.8.8.8", false},
        {"198.18.0.1", false},
        {"224.0.0.1", false},
        {"255.255.255.255", false},
        {"192.0.2.1", false},
        {"240.0.0.1", false},
        {"2606:4700:4700::1111", false},
        {"2001:db8::1", false},
        {"ff02::1", false},
        {"::ffff:8.8.8.8", false},
        // Site-local is private.
        {"fec0::1", true},
        {"feff::1", true},
        // NAT64, 6to4 and Teredo are judged by the IPv4 address they carry; its loopback
        // is the relay's.
        {"64:ff9b::a00:1", true},
        {"64:ff9b::7f00:1", true},
        {"64:ff9b::c0a8:101", true},
        {"64:ff9b::808:808", false},
        {"64:ff9b::c612:1", false},  // 198.18.0.1
        {"2002:a00:1::1", true},
        {"2002:7f00:1::1", true},
        {"2002:a9fe:a9fe::1", true},  // 169.254.169.254
        {"2002:808:808::1", false},
        // Teredo: server 65.54.227.120, client 10.0.0.1 (obfuscated as f5ff:fffe).
        {"2001:0:4136:e378:8000:63bf:f5ff:fffe", true},
        // Server 10.0.0.1, client 8.8.8.8 (f7f7:f7f7).
        {"2001:0:a00:1:8000:63bf:f7f7:f7f7", true},
        // Server 65.54.227.120, client 8.8.8.8.
        {"2001:0:4136:e378:8000:63bf:f7f7:f7f7", false},
        // Local-use NAT64, IPv4-translated and ISATAP forms, judged the same way.
        {"64:ff9b:1::a00:1", true},
        {"64:ff9b:1::7f00:1", true},
        {"64:ff9b:1::808:808", false},
        {"::ffff:0:a9fe:a9fe", true},  // 169.254.169.254
        {"::ffff:0:7f00:1", true},
        {"::ffff:0:808:808", false},
        {"2001:db8:1:2::5efe:c0a8:101", true},
        {"2001:db8:1:2::5efe:808:808", false},
    };
    for (const auto& c : cases) {
        auto r = ssrf::screen_host_literal(c.host);
        EXPECT_EQ(!r.has_value(), c.refused) << c.host;
        if (!r) {
            EXPECT_EQ(r.error(), std::string("host ") + c.host + " is a blocked internal address");
        }
        EXPECT_EQ(ssrf::is_refused(*nc::parse_ip(c.host)), c.refused) << c.host;
    }
    // Names are not resolved here; a bracketed literal is a name.
    for (const std::string host : {"example.com", "[fe80::1]", " 10.0.0.1", "010.0.0.1"})
        EXPECT_TRUE(ssrf::screen_host_literal(host)) << host;
}

TEST(Screen, ResolvedListsNameTheFirstRefused) {
    auto a = [](const char* t) { return ssrf::SocketAddr{*nc::parse_ip(t), 80}; };
    EXPECT_EQ(ssrf::screen_resolved({}).error(), "host did not resolve to any address");
    EXPECT_EQ(ssrf::screen_resolved({a("8.8.8.8"), a("10.0.0.7"), a("172.20.0.5")}).error(),
              "target resolves to blocked internal address 10.0.0.7");
    EXPECT_EQ(ssrf::screen_resolved({a("::ffff:192.168.1.1")}).error(),
              "target resolves to blocked internal address ::ffff:192.168.1.1");
    EXPECT_EQ(ssrf::screen_resolved({a("fe80::0:1")}).error(),
              "target resolves to blocked internal address fe80::1");
    EXPECT_TRUE(ssrf::screen_resolved({a("127.0.0.1"), a("::1")}));
    EXPECT_TRUE(ssrf::screen_resolved({a("198.18.0.1"), a("224.0.0.1"), a("255.255.255.255")}));
    EXPECT_EQ(ssrf::screen_resolved({a("198.18.0.1"), a("100.64.0.1")}).error(),
              "target resolves to blocked internal address 100.64.0.1");
}

template <class T>
T run(boost::asio::awaitable<T> op) {
    boost::asio::io_context io;
    auto f = boost::asio::co_spawn(io, std::move(op), boost::asio::use_future);
    io.run();
    return f.get();
}

TEST(Resolve, LiteralsNeedNoLookup) {
    auto ok = run(ssrf::resolve_and_screen("127.0.0.1", 8080));
    ASSERT_TRUE(ok);
    ASSERT_EQ(ok->size(), 1u);
    EXPECT_EQ((*ok)[0].port, 8080);
    EXPECT_EQ(run(ssrf::resolve_and_screen("10.0.0.7", 80)).error(),
              "target resolves to blocked internal address 10.0.0.7");
    auto missing = run(ssrf::resolve_and_screen("no-such-host.invalid", 80));
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().starts_with("dns resolution failed: ")) << missing.error();
    // A bracketed literal is a name to the resolver.
    auto bracketed = run(ssrf::resolve_and_screen("[fe80::1]", 80));
    ASSERT_FALSE(bracketed);
    EXPECT_TRUE(bracketed.error().starts_with("dns resolution failed: ")) << bracketed.error();
}

}  // namespace
