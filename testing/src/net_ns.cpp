#include "rmm_testing/net_ns.hpp"

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace rmm_testing {

std::optional<std::string> enter_private_netns() {
    if (::unshare(CLONE_NEWNET) != 0)
        return std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::string("socket: ") + std::strerror(errno);
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    bool ok = ::ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
    ifr.ifr_flags |= IFF_UP;
    ok = ok && ::ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
    const int err = errno;
    ::close(fd);
    if (!ok) return std::string("bringing lo up: ") + std::strerror(err);
    return std::nullopt;
}

std::optional<std::string> route_address_to_loopback(const std::string& address) {
    const std::string cmd = "ip route add local " + address +
                            "/32 dev lo && sysctl -qw net.ipv4.conf.all.route_localnet=1 && "
                            "sysctl -qw net.ipv4.conf.lo.route_localnet=1 && "
                            "iptables -t nat -A OUTPUT -p tcp -d " +
                            address + " -j DNAT --to-destination 127.0.0.1 >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) return "could not route " + address + " to the loopback";
    return std::nullopt;
}

}  // namespace rmm_testing
