#include "rmm_synthetic/ssrf.hpp"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>

#include <rmm_base/io_error.hpp>
#include <rmm_base/rt/blocking_job.hpp>

namespace rmm_synthetic::ssrf {

namespace nc = rmm_common::netclass;

bool is_refused(const nc::IpAddr& addr) noexcept {
    return nc::target_reach(addr) == nc::Reach::Internal;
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
