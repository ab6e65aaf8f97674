#include <rmm_common/net.hpp>

#include <rmm_base/text.hpp>

#include <cstdio>

namespace rmm_common::netclass {

// --- values ---------------------------------------------------------------------------------

IpAddr IpAddr::v4(std::array<std::uint8_t, 4> octets) noexcept {
    IpAddr a;
    a.family_ = Family::V4;
    for (std::size_t i = 0; i < 4; ++i) a.bytes_[i] = octets[i];
    return a;
}

IpAddr IpAddr::v6(std::array<std::uint8_t, 16> octets) noexcept {
    IpAddr a;
    a.family_ = Family::V6;
    a.bytes_ = octets;
    return a;
}

std::array<std::uint8_t, 4> IpAddr::v4_octets() const noexcept {
    return {bytes_[0], bytes_[1], bytes_[2], bytes_[3]};
}

// --- parsing --------------------------------------------------------------------------------

namespace {

std::optional<std::array<std::uint8_t, 4>> parse_v4_octets(std::string_view s) noexcept {
    std::array<std::uint8_t, 4> out{};
    std::size_t part = 0;
    std::size_t pos = 0;
    while (true) {
        std::size_t end = s.find('.', pos);
        const std::string_view p =
            s.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
        if (p.empty() || p.size() > 3 || part >= 4) return std::nullopt;
        if (p.size() > 1 && p[0] == '0') return std::nullopt;  // leading zero (octal look-alike)
        unsigned v = 0;
        for (char c : p) {
            if (c < '0' || c > '9') return std::nullopt;
            v = v * 10 + static_cast<unsigned>(c - '0');
        }
        if (v > 255) return std::nullopt;
        out[part++] = static_cast<std::uint8_t>(v);
        if (end == std::string_view::npos) break;
        pos = end + 1;
    }
    if (part != 4) return std::nullopt;
    return out;
}

// Parses colon-separated groups into `groups`; the last piece may be a dotted IPv4 part
// when `allow_v4_tail`. Returns the number of 16-bit groups, or -1.
int parse_groups(std::string_view s, std::uint16_t* groups, int max_groups,
                 bool allow_v4_tail) noexcept {
    if (s.empty()) return 0;
    int n = 0;
    std::size_t pos = 0;
    while (true) {
        const std::size_t end = s.find(':', pos);
        const std::string_view g =
            s.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
        if (g.empty()) return -1;
        if (end == std::string_view::npos && allow_v4_tail &&
            g.find('.') != std::string_view::npos) {
            const auto v4 = parse_v4_octets(g);
            if (!v4 || n + 2 > max_groups) return -1;
            groups[n++] = static_cast<std::uint16_t>(((*v4)[0] << 8) | (*v4)[1]);
            groups[n++] = static_cast<std::uint16_t>(((*v4)[2] << 8) | (*v4)[3]);
            return n;
        }
        if (g.size() > 4 || n >= max_groups) return -1;
        unsigned v = 0;
        for (char c : g) {
            unsigned d;
            if (c >= '0' && c <= '9')
                d = static_cast<unsigned>(c - '0');
            else if (c >= 'a' && c <= 'f')
                d = static_cast<unsigned>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F')
                d = static_cast<unsigned>(c - 'A' + 10);
            else
                return -1;
            v = v * 16 + d;
        }
        groups[n++] = static_cast<std::uint16_t>(v);
        if (end == std::string_view::npos) return n;
        pos = end + 1;
    }
}

IpAddr from_groups(const std::uint16_t (&g)[8]) noexcept {
    std::array<std::uint8_t, 16> b{};
    for (std::size_t i = 0; i < 8; ++i) {
        b[2 * i] = static_cast<std::uint8_t>(g[i] >> 8);
        b[2 * i + 1] = static_cast<std::uint8_t>(g[i] & 0xFF);
    }
    return IpAddr::v6(b);
}

std::string_view before_zone(std::string_view s) noexcept {
    const auto pct = s.find('%');
    return pct == std::string_view::npos ? s : s.substr(0, pct);
}

}  // namespace

std::optional<IpAddr> parse_ipv4(std::string_view text) noexcept {
    const auto o = parse_v4_octets(text);
    if (!o) return std::nullopt;
    return IpAddr::v4(*o);
}

std::optional<IpAddr> parse_ipv6(std::string_view text) noexcept {
    if (text.size() < 2 || text.size() > 45) return std::nullopt;
    std::uint16_t groups[8] = {};
    const auto dc = text.find("::");
    if (dc == std::string_view::npos) {
        if (parse_groups(text, groups, 8, true) != 8) return std::nullopt;
        return from_groups(groups);
    }
    const std::string_view head = text.substr(0, dc);
    const std::string_view tail = text.substr(dc + 2);
    if (tail.find("::") != std::string_view::npos) return std::nullopt;
    std::uint16_t h[8] = {}, t[8] = {};
    const int nh = parse_groups(head, h, 7, false);
    if (nh < 0) return std::nullopt;
    const int nt = parse_groups(tail, t, 7 - nh, true);
    if (nt < 0 || nh + nt > 7) return std::nullopt;  // "::" stands for at least one group
    for (int i = 0; i < nh; ++i) groups[i] = h[i];
    for (int i = 0; i < nt; ++i) groups[8 - nt + i] = t[i];
    return from_groups(groups);
}

std::optional<IpAddr> parse_ip(std::string_view text) noexcept {
    if (auto v4 = parse_ipv4(text)) return v4;
    return parse_ipv6(text);
}

// --- classification ---------------------------------------------------------------------------

namespace {

bool in_v4(const std::array<std::uint8_t, 4>& a, std::uint32_t net, int prefix) noexcept {
    const std::uint32_t v = (std::uint32_t{a[0]} << 24) | (std::uint32_t{a[1]} << 16) |
                            (std::uint32_t{a[2]} << 8) | a[3];
    const std::uint32_t mask = prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix);
    return (v & mask) == (net & mask);
}

constexpr std::uint32_t ip4(unsigned a, unsigned b, unsigned c, unsigned d) {
    return (a << 24) | (b << 16) | (c << 8) | d;
}

bool v4_private(const std::array<std::uint8_t, 4>& a) noexcept {
    return in_v4(a, ip4(0, 0, 0, 0), 8) || in_v4(a, ip4(10, 0, 0, 0), 8) ||
           in_v4(a, ip4(100, 64, 0, 0), 10) || in_v4(a, ip4(127, 0, 0, 0), 8) ||
           in_v4(a, ip4(169, 254, 0, 0), 16) || in_v4(a, ip4(172, 16, 0, 0), 12) ||
           in_v4(a, ip4(192, 168, 0, 0), 16);
}

std::uint16_t group(const std::array<std::uint8_t, 16>& b, int i) noexcept {
    const std::size_t k = 2 * static_cast<std::size_t>(i);
    return static_cast<std::uint16_t>((b[k] << 8) | b[k + 1]);
}

std::array<std::uint8_t, 4> last32(const std::array<std::uint8_t, 16>& b) noexcept {
    return {b[12], b[13], b[14], b[15]};
}

// IPv4-compatible (::a.b.c.d, including ::) or IPv4-mapped (::ffff:a.b.c.d).
bool embeds_v4_compat_or_mapped(const std::array<std::uint8_t, 16>& b) noexcept {
    for (int i = 0; i < 5; ++i)
        if (group(b, i) != 0) return false;
    const auto g5 = group(b, 5);
    return g5 == 0 || g5 == 0xFFFF;
}

bool is_v6_loopback(const std::array<std::uint8_t, 16>& b) noexcept {
    for (int i = 0; i < 15; ++i)
        if (b[static_cast<std::size_t>(i)] != 0) return false;
    return b[15] == 1;
}

}  // namespace

bool is_private_addr(const IpAddr& addr) noexcept {
    if (addr.is_v4()) return v4_private(addr.v4_octets());
    const auto& b = addr.v6_octets();
    if (is_v6_loopback(b)) return true;
    const auto g0 = group(b, 0);
    if ((g0 & 0xFFC0) == 0xFE80) return true;  // fe80::/10
    if ((b[0] & 0xFE) == 0xFC) return true;    // fc00::/7
    if (embeds_v4_compat_or_mapped(b)) return v4_private(last32(b));
    return false;
}

bool is_loopback_addr(const IpAddr& addr) noexcept {
    if (addr.is_v4()) return addr.v4_octets()[0] == 127;
    const auto& b = addr.v6_octets();
    if (is_v6_loopback(b)) return true;
    return embeds_v4_compat_or_mapped(b) && b[12] == 127;
}

bool is_private_ip(std::string_view text) noexcept {
    const std::string_view t = rmm_base::text::trim(text);
    auto addr = parse_ip(t);
    if (!addr) addr = parse_ip(before_zone(t));
    return addr && is_private_addr(*addr);
}

IpFamily ip_family(std::string_view text) noexcept {
    const std::string_view t = rmm_base::text::trim(text);
    if (parse_ipv4(t)) return IpFamily::Ipv4;
    if (parse_ipv6(before_zone(t))) return IpFamily::Ipv6;
    return IpFamily::None;
}

namespace {

// The IPv4 address read from `b` at the octets `at` (the RFC 6052 layouts skip octet 8).
std::array<std::uint8_t, 4> octets_at(const std::array<std::uint8_t, 16>& b,
                                      std::array<std::size_t, 4> at) noexcept {
    return {b[at[0]], b[at[1]], b[at[2]], b[at[3]]};
}

bool zero_groups(const std::array<std::uint8_t, 16>& b, int from, int to) noexcept {
    for (int i = from; i < to; ++i)
        if (group(b, i) != 0) return false;
    return true;
}

// The IPv4 addresses an IPv6 address hands to a translator, relay or tunnel, into `out`;
// returns how many (none for other addresses).
std::size_t relayed_v4(const std::array<std::uint8_t, 16>& b,
                       std::array<std::array<std::uint8_t, 4>, 4>& out) noexcept {
    std::size_t n = 0;
    const auto g0 = group(b, 0), g1 = group(b, 1), g2 = group(b, 2);
    // IPv4-translated ::ffff:0:a.b.c.d.
    if (zero_groups(b, 0, 4) && group(b, 4) == 0xFFFF && group(b, 5) == 0) {
        out[n++] = last32(b);
        return n;
    }
    if (g0 == 0x0064 && g1 == 0xFF9B) {
        // NAT64, well-known prefix 64:ff9b::/96.
        if (zero_groups(b, 2, 6)) {
            out[n++] = last32(b);
            return n;
        }
        // Local-use 64:ff9b:1::/48 under its 96-, 64-, 56- and 48-bit formats; the shorter
        // ones read the usual zero padding as 0.0.0.0/8, which is left out.
        if (g2 == 0x0001) {
            out[n++] = last32(b);
            for (const auto& at : {std::array<std::size_t, 4>{9, 10, 11, 12},
                                   std::array<std::size_t, 4>{7, 9, 10, 11},
                                   std::array<std::size_t, 4>{6, 7, 9, 10}}) {
                const auto v4 = octets_at(b, at);
                if (v4[0] != 0) out[n++] = v4;
            }
        }
        return n;
    }
    // 6to4 2002::/16: the IPv4 address in bits 16 to 47.
    if (g0 == 0x2002) {
        out[n++] = octets_at(b, {2, 3, 4, 5});
        return n;
    }
    // Teredo 2001::/32: the server in bits 32 to 63, the client inverted in the last 32.
    if (g0 == 0x2001 && g1 == 0) {
        out[n++] = octets_at(b, {4, 5, 6, 7});
        out[n++] = {static_cast<std::uint8_t>(~b[12]), static_cast<std::uint8_t>(~b[13]),
                    static_cast<std::uint8_t>(~b[14]), static_cast<std::uint8_t>(~b[15])};
        return n;
    }
    // ISATAP interface ids under any prefix: 0:5efe or 200:5efe, then the IPv4 address.
    if ((group(b, 4) == 0 || group(b, 4) == 0x0200) && group(b, 5) == 0x5EFE) {
        out[n++] = last32(b);
        return n;
    }
    return n;
}

}  // namespace

Reach target_reach(const IpAddr& addr) noexcept {
    if (is_loopback_addr(addr)) return Reach::Loopback;
    if (is_private_addr(addr)) return Reach::Internal;
    if (addr.is_v4()) return Reach::Public;
    const auto& b = addr.v6_octets();
    if ((group(b, 0) & 0xFFC0) == 0xFEC0) return Reach::Internal;  // site-local fec0::/10
    std::array<std::array<std::uint8_t, 4>, 4> relayed{};
    const std::size_t n = relayed_v4(b, relayed);
    for (std::size_t i = 0; i < n; ++i)
        if (v4_private(relayed[i])) return Reach::Internal;
    return Reach::Public;
}

bool is_private_or_relays_to_private(const IpAddr& addr) noexcept {
    return target_reach(addr) != Reach::Public;
}

// --- formatting -------------------------------------------------------------------------------

std::string to_string(const IpAddr& addr) {
    char buf[64];
    if (addr.is_v4()) {
        const auto o = addr.v4_octets();
        std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", o[0], o[1], o[2], o[3]);
        return buf;
    }
    const auto& b = addr.v6_octets();
    bool mapped = true;
    for (int i = 0; i < 5; ++i) mapped = mapped && group(b, i) == 0;
    if (mapped && group(b, 5) == 0xFFFF) {
        std::snprintf(buf, sizeof buf, "::ffff:%u.%u.%u.%u", b[12], b[13], b[14], b[15]);
        return buf;
    }
    // Longest run of at least two zero groups; the first on a tie.
    int best_start = -1, best_len = 0;
    for (int i = 0; i < 8;) {
        if (group(b, i) != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < 8 && group(b, j) == 0) ++j;
        if (j - i > best_len) {
            best_start = i;
            best_len = j - i;
        }
        i = j;
    }
    if (best_len < 2) best_start = -1;
    std::string out;
    for (int i = 0; i < 8; ++i) {
        if (i == best_start) {
            out += "::";
            i += best_len - 1;
            continue;
        }
        if (!out.empty() && out.back() != ':') out += ':';
        std::snprintf(buf, sizeof buf, "%x", group(b, i));
        out += buf;
    }
    return out;
}

}  // namespace rmm_common::netclass
