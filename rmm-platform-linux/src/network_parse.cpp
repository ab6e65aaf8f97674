#include "rmm_platform_linux/network_parse.hpp"

#include <array>
#include <cstdio>
#include <limits>

#include <rmm_base/log.hpp>
#include <rmm_common/net.hpp>

#include "text_util.hpp"

namespace rmm_platform_linux::network_parse {

using namespace detail;

namespace {
constexpr std::string_view kTarget = "rmm_platform_linux::network_parse";

void push_unique(std::vector<std::string>& list, std::string_view value) {
    for (const auto& v : list)
        if (v == value) return;
    list.emplace_back(value);
}

bool is_standard_address(std::string_view ip) {
    return ip == "::1" || ip == "fe00::0" || starts_with(ip, "127.") || starts_with(ip, "ff");
}

bool is_standard_name(std::string_view name) {
    std::string lower = to_lower(name);
    return lower == "localhost" || starts_with(lower, "localhost.") || starts_with(lower, "ip6-");
}

int hex_value(char c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::uint8_t hex_byte(char hi, char lo) noexcept {
    int h = hex_value(hi), l = hex_value(lo);
    if (h < 0 || l < 0) return 0;
    return static_cast<std::uint8_t>(h * 16 + l);
}
}  // namespace

std::vector<records::HostsEntry> parse_etc_hosts(std::string_view text) {
    std::vector<records::HostsEntry> out;
    for (std::string_view line : split_lines(text)) {
        std::size_t hash = line.find('#');
        if (hash != std::string_view::npos) line = line.substr(0, hash);
        line = trim(line);
        if (line.empty()) continue;
        auto tokens = split_ws(line);
        if (tokens.size() < 2) continue;
        bool standard_names = true;
        for (std::size_t i = 1; i < tokens.size(); ++i)
            if (!is_standard_name(tokens[i])) standard_names = false;
        if (is_standard_address(tokens[0]) && standard_names) continue;
        records::HostsEntry entry;
        entry.ip = std::string(tokens[0]);
        for (std::size_t i = 1; i < tokens.size(); ++i) entry.hostnames.emplace_back(tokens[i]);
        out.push_back(std::move(entry));
    }
    return out;
}

ResolvConf parse_resolv_conf(std::string_view text) {
    ResolvConf out;
    for (std::string_view line : split_lines(text)) {
        line = trim(line);
        if (line.empty() || line.front() == '#' || line.front() == ';') continue;
        auto tokens = split_ws(line);
        if (tokens.empty()) continue;
        if (tokens[0] == "nameserver") {
            if (tokens.size() >= 2) push_unique(out.nameservers, tokens[1]);
        } else if (tokens[0] == "search" || tokens[0] == "domain") {
            for (std::size_t i = 1; i < tokens.size(); ++i) push_unique(out.search, tokens[i]);
        }
    }
    return out;
}

std::vector<records::RouteEntry> parse_ip_route(std::string_view text) {
    std::vector<records::RouteEntry> out;
    for (std::string_view line : split_lines(text)) {
        auto t = split_ws(line);
        if (t.empty()) continue;
        if (t[0] == "local" || t[0] == "broadcast" || t[0] == "unreachable" || t.size() == 1)
            continue;
        records::RouteEntry r;
        r.destination = std::string(t[0]);
        for (std::size_t i = 1; i < t.size(); ++i) {
            bool has_next = i + 1 < t.size();
            std::string_view next = has_next ? t[i + 1] : std::string_view{};
            if (t[i] == "via") {
                r.gateway = std::string(next);
            } else if (t[i] == "dev") {
                r.iface = std::string(next);
            } else if (t[i] == "metric") {
                r.metric = has_next ? parse_i64(next) : std::nullopt;
            } else {
                continue;
            }
            if (has_next) ++i;
        }
        if (!r.iface.empty()) out.push_back(std::move(r));
    }
    return out;
}

std::string parse_default_gateway(std::string_view text) {
    constexpr std::uint32_t kNoMetric = std::numeric_limits<std::uint32_t>::max();
    std::optional<std::pair<std::uint32_t, std::string>> best;
    for (std::string_view line : split_lines(text)) {
        auto t = split_ws(line);
        if (t.empty() || t[0] != "default") continue;
        std::uint32_t metric = kNoMetric;
        std::optional<std::string> gateway;
        for (std::size_t i = 0; i < t.size(); ++i) {
            bool has_next = i + 1 < t.size();
            if (t[i] == "metric") {
                metric = has_next ? parse_u32(t[i + 1]).value_or(kNoMetric) : kNoMetric;
            } else if (t[i] == "via") {
                if (has_next)
                    gateway = std::string(t[i + 1]);
                else
                    gateway.reset();
            }
        }
        if (!gateway) continue;
        if (!best || metric < best->first) best.emplace(metric, std::move(*gateway));
    }
    return best ? best->second : std::string();
}

std::vector<RawConn> parse_proc_net(std::string_view text, std::string_view label, bool ipv6) {
    std::vector<RawConn> out;
    std::size_t nl = text.find('\n');
    if (nl == std::string_view::npos) return out;
    for (std::string_view line : split_lines(text.substr(nl + 1))) {
        auto c = split_ws(line);
        if (c.size() < 10) continue;
        RawConn r;
        r.protocol = std::string(label);
        std::tie(r.local_addr, r.local_port) = split_addr(c[1], ipv6);
        std::tie(r.remote_addr, r.remote_port) = split_addr(c[2], ipv6);
        if (!starts_with(label, "udp")) r.state = tcp_state(c[3]);
        r.uid = parse_u32(c[7]).value_or(0);
        r.inode = parse_u64(c[9]).value_or(0);
        out.push_back(std::move(r));
    }
    return out;
}

std::pair<std::string, std::uint16_t> split_addr(std::string_view column, bool ipv6) {
    auto pieces = split_char(column, ':');
    std::string_view addr = pieces[0];
    std::string_view port = pieces.size() >= 2 ? pieces[1] : std::string_view("0");
    return {ipv6 ? decode_ipv6_hex(addr) : decode_ipv4_hex(addr), parse_hex_port(port)};
}

std::uint16_t parse_hex_port(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return 0;
    std::uint32_t v = 0;
    for (char ch : text) {
        int h = hex_value(ch);
        if (h < 0) return 0;
        v = v * 16 + static_cast<std::uint32_t>(h);
        if (v > 65535) return 0;
    }
    return static_cast<std::uint16_t>(v);
}

std::string decode_ipv4_hex(std::string_view hex) {
    if (hex.size() != 8) {
        rmm_base::log::debug(kTarget, "unexpected /proc/net ipv4 field width",
                             {{"event", "net.parse.bad_ipv4_hex"}, {"len", hex.size()}});
        return "0.0.0.0";
    }
    char buf[16];
    std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", hex_byte(hex[6], hex[7]),
                  hex_byte(hex[4], hex[5]), hex_byte(hex[2], hex[3]), hex_byte(hex[0], hex[1]));
    return buf;
}

std::string decode_ipv6_hex(std::string_view hex) {
    if (hex.size() != 32) {
        rmm_base::log::debug(kTarget, "unexpected /proc/net ipv6 field width",
                             {{"event", "net.parse.bad_ipv6_hex"}, {"len", hex.size()}});
        return "::";
    }
    std::array<std::uint8_t, 16> b{};
    for (std::size_t g = 0; g < 4; ++g)
        for (std::size_t k = 0; k < 4; ++k) {
            std::size_t pair = 3 - k;  // pairs from the last to the first
            b[g * 4 + k] = hex_byte(hex[g * 8 + pair * 2], hex[g * 8 + pair * 2 + 1]);
        }
    return rmm_common::netclass::to_string(rmm_common::netclass::IpAddr::v6(b));
}

std::string tcp_state(std::string_view column) {
    std::string c = to_upper(column);
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 12> kStates{{
        {"01", "ESTABLISHED"},
        {"02", "SYN_SENT"},
        {"03", "SYN_RECV"},
        {"04", "FIN_WAIT1"},
        {"05", "FIN_WAIT2"},
        {"06", "TIME_WAIT"},
        {"07", "CLOSE"},
        {"08", "CLOSE_WAIT"},
        {"09", "LAST_ACK"},
        {"0A", "LISTEN"},
        {"0B", "CLOSING"},
        {"0C", "NEW_SYN_RECV"},
    }};
    for (const auto& [code, name] : kStates)
        if (c == code) return std::string(name);
    return "UNKNOWN";
}

}  // namespace rmm_platform_linux::network_parse
