// Screening of synthetic-check targets: a check may reach this host's loopback and public
// addresses, never the private networks around it.
//
// An address is refused when it is private and not a loopback address (IPv4-compatible and
// IPv4-mapped forms judged by their IPv4 part); everything else (public unicast, multicast,
// broadcast, documentation and other reserved ranges) is allowed. Beyond that rule,
// site-local fec0::/10 is refused, and NAT64 (64:ff9b::/96), 6to4 (2002::/16) and Teredo
// (2001::/32, server and client) addresses are judged by the IPv4 address they carry, whose
// loopback range is refused there: it is a relay's, not this host's.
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
