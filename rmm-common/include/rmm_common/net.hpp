// Address classification of untrusted address texts and values.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace rmm_common::netclass {

// An IPv4 or IPv6 address value.
class IpAddr {
  public:
    enum class Family : std::uint8_t { V4, V6 };

    static IpAddr v4(std::array<std::uint8_t, 4> octets) noexcept;
    static IpAddr v6(std::array<std::uint8_t, 16> octets) noexcept;

    Family family() const noexcept { return family_; }
    bool is_v4() const noexcept { return family_ == Family::V4; }
    bool is_v6() const noexcept { return family_ == Family::V6; }
    // The four octets of an IPv4 address (meaningless for IPv6).
    std::array<std::uint8_t, 4> v4_octets() const noexcept;
    // The sixteen octets of an IPv6 address (meaningless for IPv4).
    const std::array<std::uint8_t, 16>& v6_octets() const noexcept { return bytes_; }

    friend bool operator==(const IpAddr&, const IpAddr&) = default;

  private:
    Family family_ = Family::V4;
    std::array<std::uint8_t, 16> bytes_{};
};

enum class IpFamily { Ipv4, Ipv6, None };

// Strict text forms, nothing trimmed, no zone: IPv4 is four decimal parts 0-255 without
// leading zeros; IPv6 is RFC 4291 section 2.2 (one "::" at most, optional dotted tail).
std::optional<IpAddr> parse_ipv4(std::string_view text) noexcept;
std::optional<IpAddr> parse_ipv6(std::string_view text) noexcept;
std::optional<IpAddr> parse_ip(std::string_view text) noexcept;

// True when the trimmed text (with a zone after '%' cut off if needed) is an address that
// is_private_addr counts as private; false for anything unparsable.
bool is_private_ip(std::string_view text) noexcept;
// Private, loopback, link-local, shared or unspecified ranges (IPv4-compatible and
// IPv4-mapped IPv6 addresses judged by their IPv4 part).
bool is_private_addr(const IpAddr& addr) noexcept;
// 127/8, ::1, and IPv4-compatible or IPv4-mapped addresses in 127/8.
bool is_loopback_addr(const IpAddr& addr) noexcept;
// IPv4 when the whole trimmed text is IPv4; else IPv6 when the part before any '%' is IPv6.
IpFamily ip_family(std::string_view text) noexcept;

// What an outgoing connection to an address reaches: the one classification both the
// upload and the synthetic checks screen their targets with.
enum class Reach {
    Public,    // anything else: public unicast, multicast, broadcast, reserved ranges
    Loopback,  // this host: is_loopback_addr
    Internal,  // the networks around this host
};

// Internal: is_private_addr that is not loopback; site-local fec0::/10; and every form
// that hands an IPv4 address to a translator, relay or tunnel which then connects to it,
// judged by that IPv4 address with the private ranges of is_private_addr, loopback
// included (the relay's own): IPv4-translated ::ffff:0:a.b.c.d, NAT64 64:ff9b::/96,
// local-use NAT64 64:ff9b:1::/48 (read under each of its 48-, 56-, 64- and 96-bit
// formats, since its prefix length is the operator's choice; the zero padding of the
// usual 96-bit prefix, read as 0.0.0.0/8 under the shorter formats, does not count),
// 6to4 2002::/16, Teredo 2001::/32 (its server and its client) and ISATAP interface ids
// (::0:5efe:a.b.c.d, ::200:5efe:a.b.c.d).
Reach target_reach(const IpAddr& addr) noexcept;

// The upload's screen: true unless target_reach gives Public.
bool is_private_or_relays_to_private(const IpAddr& addr) noexcept;

// Dotted decimal for IPv4; RFC 5952 for IPv6 (lower case, no leading zeros, the longest
// run of two or more zero groups as "::", the first on a tie; IPv4-mapped addresses as
// "::ffff:a.b.c.d").
std::string to_string(const IpAddr& addr);

}  // namespace rmm_common::netclass
