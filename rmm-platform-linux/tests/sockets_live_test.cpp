// The socket table and the interface addresses read from a private network namespace with
// known listeners and addresses.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <rmm_base/log.hpp>
#include <rmm_testing/mount_ns.hpp>
#include <rmm_testing/net_ns.hpp>

#include "rmm_platform_linux/metrics_net.hpp"
#include "rmm_platform_linux/network.hpp"
#include "test_support.hpp"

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

// The system's command source, recording every command line it runs.
class RecordingCommands final : public rp::cmd_util::CommandSource {
  public:
    tl::expected<rp::cmd_util::BoundedOutput, rp::RmmError> run(
        const rp::cmd_util::Command& command, std::size_t stdout_cap, std::size_t stderr_cap,
        std::chrono::milliseconds deadline) override {
        {
            std::lock_guard lock(mutex_);
            calls_.push_back(command.display());
        }
        return system_->run(command, stdout_cap, stderr_cap, deadline);
    }
    std::vector<std::string> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }

  private:
    std::shared_ptr<rp::cmd_util::CommandSource> system_ = rp::cmd_util::system_command_source();
    mutable std::mutex mutex_;
    std::vector<std::string> calls_;
};

}  // namespace

TEST(NetworkLive, InterfaceAddressesFromOneListingPerInterface) {
    // A veth pair: v0 with an IPv6 address, a labelled IPv4 address and a second IPv4
    // address; v1 with an IPv6 address only. Each interface's IPv4 address and subnet equal
    // what the IPv4-only listing of the real `ip` gives, from one address listing each.
    RMM_SKIP_WITHOUT_NAMESPACES();
    const auto why = rmm_testing::enter_private_netns();
    ASSERT_FALSE(why) << *why;
    for (const char* cmd :
         {"ip link add v0 type veth peer name v1", "ip link set v0 up", "ip link set v1 up",
          "ip addr add fd00::5/64 dev v0 nodad", "ip addr add 10.2.0.5/16 brd + dev v0 label v0:x",
          "ip addr add 10.1.0.5/24 dev v0", "ip addr add fd00::6/64 dev v1 nodad"})
        ASSERT_EQ(std::system(cmd), 0) << cmd;
    rp::testing::TempTree tree;
    for (const char* iface : {"v0", "v1"})
        tree.write(std::string("/sys/class/net/") + iface + "/statistics/rx_bytes", "0\n");
    auto commands = std::make_shared<RecordingCommands>();
    rp::HostContext ctx;
    ctx.root = rp::HostRoot(tree.root());
    ctx.commands = commands;

    rp::metrics_net::NetworkSlot slot;
    const auto net = rp::metrics_net::collect_network(ctx, slot);
    ASSERT_TRUE(net) << net.error().to_string();
    ASSERT_EQ(net->size(), 2u);
    const auto calls = commands->calls();
    for (const auto& m : *net) {
        SCOPED_TRACE(m.name);
        EXPECT_EQ(std::count(calls.begin(), calls.end(), "ip -o addr show dev " + m.name), 1);
        EXPECT_EQ(std::count(calls.begin(), calls.end(), "ip -4 -o addr show dev " + m.name), 0);
        EXPECT_EQ(m.ipv4, rp::metrics_net::first_ipv4(ctx, m.name));
        EXPECT_EQ(m.subnet, rp::metrics_net::ipv4_subnet(ctx, m.name));
        EXPECT_EQ(m.addresses.size(), m.name == "v0" ? 3u : 1u);
    }
    const auto& v0 = (*net)[0].name == "v0" ? (*net)[0] : (*net)[1];
    EXPECT_EQ(v0.ipv4, "10.2.0.5");
    EXPECT_EQ(v0.subnet, "16");
    const auto& v1 = (*net)[0].name == "v1" ? (*net)[0] : (*net)[1];
    EXPECT_FALSE(v1.ipv4);
    EXPECT_EQ(v1.subnet, "");
}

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
