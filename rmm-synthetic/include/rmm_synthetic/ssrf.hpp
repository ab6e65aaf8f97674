// Screening of synthetic-check targets: a check may reach this host's loopback and public
// addresses, never the private networks around it.
//
// An address is refused when the shared classification (rmm_common::netclass::target_reach)
// finds it internal: private and not loopback (IPv4-compatible and IPv4-mapped forms judged
// by their IPv4 part), site-local, or a translated or relayed form (NAT64, local-use NAT64,
// IPv4-translated, 6to4, Teredo, ISATAP) whose IPv4 address is private, loopback included:
// it is a relay's, not this host's. Everything else (public unicast, multicast, broadcast,
// documentation and other reserved ranges) is allowed.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include <rmm_common/net.hpp>

namespace rmm_synthetic::ssrf {

struct SocketAddr {
    rmm_common::netclass::IpAddr addr;
    std::uint16_t port = 0;
    friend bool operator==(const SocketAddr&, const SocketAddr&) = default;
};

[[nodiscard]] bool is_refused(const rmm_common::netclass::IpAddr& addr) noexcept;

// An address literal (dotted IPv4, or IPv6 without brackets and zone) that is refused fails
// with "host {} is a blocked internal address"; names pass unresolved.
[[nodiscard]] tl::expected<void, std::string> screen_host_literal(std::string_view host);

// "host did not resolve to any address" for an empty list; "target resolves to blocked
// internal address {}" naming the first refused address.
[[nodiscard]] tl::expected<void, std::string> screen_resolved(const std::vector<SocketAddr>& list);

// A literal: the one screened address, no lookup. A name: every address of the system
// resolver (run on the blocking pool), in its order, all screened; "dns resolution failed: {}"
// when the lookup fails.
[[nodiscard]] boost::asio::awaitable<tl::expected<std::vector<SocketAddr>, std::string>>
resolve_and_screen(std::string host, std::uint16_t port);

}  // namespace rmm_synthetic::ssrf
