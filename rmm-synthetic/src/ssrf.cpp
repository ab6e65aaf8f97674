#include "rmm_synthetic/ssrf.hpp"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>

#include <rmm_base/io_error.hpp>
#include <rmm_base/rt/blocking_job.hpp>

namespace rmm_synthetic::ssrf {

namespace nc = rmm_common::netclass;

namespace {

bool v4_private(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) noexcept {
    return nc::is_private_addr(nc::IpAddr::v4({a, b, c, d}));
}

}  // namespace

bool is_refused(const nc::IpAddr& addr) noexcept {
    if (addr.is_v6()) {
        const auto& b = addr.v6_octets();
        // Site-local fec0::/10: private by its (deprecated) definition.
        if (b[0] == 0xFE && (b[1] & 0xC0) == 0xC0) return true;
        // Forms that carry an IPv4 address to a gateway or relay, which then connects to
        // it: judged by that address. Its loopback is the relay's, not this host's.
        const bool nat64 =
            b[0] == 0x00 && b[1] == 0x64 && b[2] == 0xFF && b[3] == 0x9B &&
            std::all_of(b.begin() + 4, b.begin() + 12, [](auto x) { return x == 0; });
        if (nat64) return v4_private(b[12], b[13], b[14], b[15]);
        if (b[0] == 0x20 && b[1] == 0x02) return v4_private(b[2], b[3], b[4], b[5]);  // 6to4
        if (b[0] == 0x20 && b[1] == 0x01 && b[2] == 0x00 && b[3] == 0x00) {           // Teredo
            const auto n = [](std::uint8_t x) { return static_cast<std::uint8_t>(~x); };
            return v4_private(b[4], b[5], b[6], b[7]) ||
                   v4_private(n(b[12]), n(b[13]), n(b[14]), n(b[15]));
        }
    }
    return nc::is_private_addr(addr) && !nc::is_loopback_addr(addr);
}

tl::expected<void, std::string> screen_host_literal(std::string_view host) {
    auto addr = nc::parse_ip(host);
    if (!addr) return {};
    if (is_refused(*addr))
        return tl::unexpected("host " + std::string(host) + " is a blocked internal address");
    return {};
}

tl::expected<void, std::string> screen_resolved(const std::vector<SocketAddr>& list) {
    if (list.empty()) return tl::unexpected(std::string("host did not resolve to any address"));
    for (const auto& a : list) {
        if (is_refused(a.addr))
            return tl::unexpected("target resolves to blocked internal address " +
                                  nc::to_string(a.addr));
    }
    return {};
}

namespace {

struct AddrInfoFree {
    void operator()(addrinfo* p) const noexcept { freeaddrinfo(p); }
};

tl::expected<std::vector<SocketAddr>, std::string> lookup(const std::string& host,
                                                          std::uint16_t port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // No AI_ADDRCONFIG: a host with only loopback configured would otherwise lose addresses.
    hints.ai_flags = 0;
    addrinfo* raw = nullptr;
    const std::string service = std::to_string(port);
    const int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &raw);
    std::unique_ptr<addrinfo, AddrInfoFree> list(raw);
    if (rc != 0) {
        if (rc == EAI_SYSTEM) return tl::unexpected(rmm_base::io_error_text(errno));
        return tl::unexpected(std::string(gai_strerror(rc)));
    }
    std::vector<SocketAddr> out;
    for (const addrinfo* p = list.get(); p != nullptr; p = p->ai_next) {
        if (p->ai_family == AF_INET && p->ai_addrlen >= sizeof(sockaddr_in)) {
            sockaddr_in sin{};
            std::memcpy(&sin, p->ai_addr, sizeof(sin));
            std::array<std::uint8_t, 4> b{};
            std::memcpy(b.data(), &sin.sin_addr, 4);
            out.push_back({nc::IpAddr::v4(b), port});
        } else if (p->ai_family == AF_INET6 && p->ai_addrlen >= sizeof(sockaddr_in6)) {
            sockaddr_in6 sin6{};
            std::memcpy(&sin6, p->ai_addr, sizeof(sin6));
            std::array<std::uint8_t, 16> b{};
            std::memcpy(b.data(), &sin6.sin6_addr, 16);
            out.push_back({nc::IpAddr::v6(b), port});
        }
    }
    return out;
}

}  // namespace

boost::asio::awaitable<tl::expected<std::vector<SocketAddr>, std::string>> resolve_and_screen(
    std::string host, std::uint16_t port) {
    using Result = tl::expected<std::vector<SocketAddr>, std::string>;
    if (auto addr = nc::parse_ip(host)) {
        std::vector<SocketAddr> one{{*addr, port}};
        if (auto ok = screen_resolved(one); !ok) co_return Result(tl::unexpected(ok.error()));
        co_return Result(std::move(one));
    }
    auto job = [host, port] { return lookup(host, port); };
    auto op = rmm_base::rt::run_blocking_job(std::move(job));
    auto done = co_await std::move(op);
    if (!done) co_return Result(tl::unexpected("dns resolution failed: " + done.error()));
    if (!*done) co_return Result(tl::unexpected("dns resolution failed: " + done->error()));
    std::vector<SocketAddr> list = std::move(**done);
    if (auto ok = screen_resolved(list); !ok) co_return Result(tl::unexpected(ok.error()));
    co_return Result(std::move(list));
}

}  // namespace rmm_synthetic::ssrf
