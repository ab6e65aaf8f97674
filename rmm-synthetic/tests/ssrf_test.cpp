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
    const std::vector<std::string> refused = {
        "10.1.2.3",
        "172.20.0.5",
        "100.64.0.1",
        "169.254.169.254",
        "fe80::1",
        "fc00::1",
        "fec0::1",
        "::",
        "0.0.0.0",
        "192.168.1.1",
        "::ffff:192.168.1.1",
        "64:ff9b::a00:1",
        "64:ff9b::7f00:1",
        "2002:a00:1::1",
        "2002:7f00:1::1",
        // Teredo: server 65.54.227.120, client 10.0.0.1 (obfuscated as f5ff:fffe).
        "2001:0:4136:e378:8000:63bf:f5ff:fffe",
        "198.18.0.1",
        "224.0.0.1",
        "255.255.255.255",
        "ff02::1",
    };
    for (const auto& host : refused) {
        auto r = ssrf::screen_host_literal(host);
        ASSERT_FALSE(r) << host;
        EXPECT_EQ(r.error(), "host " + host + " is a blocked internal address");
    }
    for (const std::string host : {"127.0.0.1", "::1", "::ffff:127.0.0.1", "8.8.8.8",
                                   "2606:4700:4700::1111", "example.com", "[fe80::1]"})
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
