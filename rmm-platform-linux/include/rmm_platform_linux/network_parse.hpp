// Pure parsers of host network text: /etc/hosts, /etc/resolv.conf, route listings of the
// `ip` program, and the kernel's socket tables under /proc/net.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "rmm_platform_linux/records.hpp"

namespace rmm_platform_linux::network_parse {

std::vector<records::HostsEntry> parse_etc_hosts(std::string_view text);

struct ResolvConf {
    std::vector<std::string> nameservers;
    std::vector<std::string> search;
    bool operator==(const ResolvConf&) const = default;
};
ResolvConf parse_resolv_conf(std::string_view text);

std::vector<records::RouteEntry> parse_ip_route(std::string_view text);
// The gateway of the default route with the lowest metric; empty when none names one.
std::string parse_default_gateway(std::string_view text);

// One socket of a /proc/net table, before its owner is known.
struct RawConn {
    std::string protocol;  // "tcp", "tcp6", "udp", "udp6"
    std::string local_addr;
    std::uint16_t local_port = 0;
    std::string remote_addr;
    std::uint16_t remote_port = 0;
    std::string state;  // empty for UDP
    std::uint32_t uid = 0;
    std::uint64_t inode = 0;
    bool operator==(const RawConn&) const = default;
};

std::vector<RawConn> parse_proc_net(std::string_view text, std::string_view label, bool ipv6);
// "hexaddr:hexport" to (address text, port).
std::pair<std::string, std::uint16_t> split_addr(std::string_view column, bool ipv6);
std::uint16_t parse_hex_port(std::string_view text);
std::string decode_ipv4_hex(std::string_view hex);
std::string decode_ipv6_hex(std::string_view hex);
std::string tcp_state(std::string_view column);

}  // namespace rmm_platform_linux::network_parse
