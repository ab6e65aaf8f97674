// The socket table read from a private network namespace with known listeners.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cstring>

#include <rmm_base/log.hpp>
#include <rmm_testing/mount_ns.hpp>
#include <rmm_testing/net_ns.hpp>

#include "rmm_platform_linux/network.hpp"

namespace rp = rmm_platform_linux;

namespace {

// A bound socket on an ephemeral port; returns (fd, port).
std::pair<int, std::uint16_t> bound(int family, int type, const char* addr) {
    int fd = ::socket(family, type, 0);
    sockaddr_storage ss{};
    socklen_t len;
    if (family == AF_INET) {
        auto* a = reinterpret_cast<sockaddr_in*>(&ss);
        a->sin_family = AF_INET;
        ::inet_pton(AF_INET, addr, &a->sin_addr);
        len = sizeof(sockaddr_in);
    } else {
        auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
        a->sin6_family = AF_INET6;
        ::inet_pton(AF_INET6, addr, &a->sin6_addr);
        len = sizeof(sockaddr_in6);
    }
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&ss), len), 0);
    if (type == SOCK_STREAM) {
        EXPECT_EQ(::listen(fd, 4), 0);
    }
    EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len), 0);
    std::uint16_t port = family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port)
                                           : ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
    return {fd, port};
}

}  // namespace

TEST(SocketsLive, ListenersInAPrivateNamespace) {
    RMM_SKIP_WITHOUT_NAMESPACES();
    const auto why = rmm_testing::enter_private_netns();
    ASSERT_FALSE(why) << *why;
    auto [t4, p4] = bound(AF_INET, SOCK_STREAM, "127.0.0.1");
    auto [t6, p6] = bound(AF_INET6, SOCK_STREAM, "::1");
    auto [u4, pu] = bound(AF_INET, SOCK_DGRAM, "127.0.0.1");

    rp::network::LinuxNetwork collector;
    auto snap = collector.collect_all(5000);
    ASSERT_TRUE(snap);
    ASSERT_EQ(snap->total, 3u);
    ASSERT_EQ(snap->items.size(), 3u);
    const auto& a = snap->items[0];
    EXPECT_EQ(a.proto, "tcp");
    EXPECT_EQ(a.local_addr, "127.0.0.1");
    EXPECT_EQ(a.local_port, p4);
    EXPECT_EQ(a.state, "LISTEN");
    EXPECT_EQ(a.pid, static_cast<std::uint32_t>(::getpid()));
    EXPECT_FALSE(a.process.empty());
    EXPECT_EQ(a.uid, ::getuid());
    const auto& b = snap->items[1];
    EXPECT_EQ(b.proto, "tcp6");
    EXPECT_EQ(b.local_addr, "::1");
    EXPECT_EQ(b.local_port, p6);
    EXPECT_EQ(b.pid, static_cast<std::uint32_t>(::getpid()));
    const auto& c = snap->items[2];
    EXPECT_EQ(c.proto, "udp");
    EXPECT_EQ(c.local_port, pu);
    EXPECT_EQ(c.state, "");

    rmm_base::log::ScopedCapture capture;
    auto capped = collector.collect_all(2);
    ASSERT_TRUE(capped);
    EXPECT_TRUE(capped->truncated);
    EXPECT_EQ(capped->total, 3u);
    ASSERT_EQ(capped->items.size(), 2u);
    EXPECT_EQ(capped->items[1].proto, "tcp6");
    EXPECT_EQ(capture.with_event("telemetry.network.truncated").size(), 1u);
    for (int fd : {t4, t6, u4}) ::close(fd);
}
