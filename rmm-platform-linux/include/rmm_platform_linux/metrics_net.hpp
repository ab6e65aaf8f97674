// Network identity of the host: one record per interface (rates, link, addresses, DHCP,
// gateway) and the host-wide domain name, hosts entries and routes.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "rmm_platform_linux/host.hpp"
#include "rmm_platform_linux/records.hpp"

namespace rmm_platform_linux::metrics_net {

struct NetSample {
    std::string name;
    std::uint64_t rx_bytes = 0;
    std::uint64_t tx_bytes = 0;
    bool operator==(const NetSample&) const = default;
};

// The previous network step: its instant and samples, behind a mutex.
struct NetworkSlot {
    std::mutex mutex;
    std::optional<std::pair<std::chrono::steady_clock::time_point, std::vector<NetSample>>>
        previous;
};

struct DhcpState {
    bool enabled = false;
    std::string server;
    bool operator==(const DhcpState&) const = default;
};

inline constexpr std::size_t kMaxHostsEntries = 1000;
inline constexpr std::size_t kMaxRoutes = 1000;

// `dir` is a host path ("/sys/class/net"). Error: CollectionFailed "read_dir({}): {}".
[[nodiscard]] tl::expected<std::vector<NetSample>, RmmError> sample_interfaces(
    const HostContext& ctx, std::string_view dir);
std::uint64_t read_counter(const std::filesystem::path& path);
bool is_up(const HostContext& ctx, std::string_view dir, std::string_view iface);
std::string mac_address(const HostContext& ctx, std::string_view dir, std::string_view iface);
std::optional<std::int64_t> link_speed_mbps(const HostContext& ctx, std::string_view dir,
                                            std::string_view iface);

// Parsers of `ip` output. The first two read the " inet " lines of an address listing,
// IPv4-only or of all families alike.
std::optional<std::string> first_ipv4_of(std::string_view ip4_addr_output);
std::string ipv4_subnet_of(std::string_view ip4_addr_output);
std::vector<records::InterfaceAddress> addrs_of(std::string_view ip_addr_output);
// Default-route lines naming `iface` as their device (the whole token), else all of them.
std::string default_gateway_of(std::string_view route_default_output, std::string_view iface);

std::optional<std::string> first_ipv4(const HostContext& ctx, std::string_view iface);
std::string ipv4_subnet(const HostContext& ctx, std::string_view iface);
std::vector<records::InterfaceAddress> list_addrs(const HostContext& ctx, std::string_view iface);
std::string default_gateway(const HostContext& ctx, std::string_view iface);
DhcpState dhcp_state(const HostContext& ctx, std::string_view iface);

std::string fqdn(const HostContext& ctx);
std::vector<records::HostsEntry> hosts_entries(const HostContext& ctx);
std::vector<records::RouteEntry> route_table(const HostContext& ctx);

// One network step against the slot's previous sample, taken at `now` (by default the
// context clock's monotonic time).
[[nodiscard]] tl::expected<std::vector<records::NetworkMetrics>, RmmError> collect_network(
    const HostContext& ctx, NetworkSlot& slot, std::chrono::steady_clock::time_point now);
[[nodiscard]] tl::expected<std::vector<records::NetworkMetrics>, RmmError> collect_network(
    const HostContext& ctx, NetworkSlot& slot);

}  // namespace rmm_platform_linux::metrics_net
