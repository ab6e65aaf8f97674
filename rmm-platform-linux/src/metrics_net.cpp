#include "rmm_platform_linux/metrics_net.hpp"

#include <cmath>
#include <limits>
#include <unordered_map>

#include "rmm_platform_linux/network_parse.hpp"
#include "text_util.hpp"

namespace rmm_platform_linux::metrics_net {

using namespace detail;
using cmd_util::Command;

namespace {

std::filesystem::path iface_file(const HostContext& ctx, std::string_view dir,
                                 std::string_view iface, std::string_view file) {
    return ctx.path(dir) / std::string(iface) / std::string(file);
}

std::optional<std::string> run_ip(const HostContext& ctx, std::vector<std::string> args) {
    return cmd_util::run_plain(*ctx.commands, Command("ip", std::move(args)));
}

std::optional<std::string> ip4_addr(const HostContext& ctx, std::string_view iface) {
    return run_ip(ctx, {"-4", "-o", "addr", "show", "dev", std::string(iface)});
}

// First token after the first " inet " of a line, or nothing when the line has none.
std::optional<std::string_view> inet_token(std::string_view line) {
    std::size_t pos = line.find(" inet ");
    if (pos == std::string_view::npos) return std::nullopt;
    auto tokens = split_ws(line.substr(pos + 6));
    return tokens.empty() ? std::string_view{} : tokens[0];
}

std::uint64_t rate(std::uint64_t now, std::uint64_t before, double seconds) {
    if (now <= before) return 0;
    double r = static_cast<double>(now - before) / seconds;
    if (r >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(r);
}

}  // namespace

tl::expected<std::vector<NetSample>, RmmError> sample_interfaces(const HostContext& ctx,
                                                                 std::string_view dir) {
    auto entries = fsread::list_dir(ctx.path(dir));
    if (!entries)
        return tl::unexpected(RmmError::collection_failed("read_dir(" + std::string(dir) +
                                                          "): " + entries.error().to_string()));
    std::vector<NetSample> out;
    for (const std::string& raw : *entries) {
        if (raw == "lo") continue;
        auto stats = ctx.path(dir) / raw / "statistics";
        if (!fsread::exists(stats)) continue;
        out.push_back(
            {utf8_lossy(raw), read_counter(stats / "rx_bytes"), read_counter(stats / "tx_bytes")});
    }
    return out;
}

std::uint64_t read_counter(const std::filesystem::path& path) {
    auto t = fsread::read_text_opt(path);
    if (!t) return 0;
    return parse_u64(trim(*t)).value_or(0);
}

bool is_up(const HostContext& ctx, std::string_view dir, std::string_view iface) {
    auto t = fsread::read_text_opt(iface_file(ctx, dir, iface, "operstate"));
    return t && trim(*t) == "up";
}

std::string mac_address(const HostContext& ctx, std::string_view dir, std::string_view iface) {
    auto t = fsread::read_text_opt(iface_file(ctx, dir, iface, "address"));
    return t ? std::string(trim(*t)) : std::string();
}

std::optional<std::int64_t> link_speed_mbps(const HostContext& ctx, std::string_view dir,
                                            std::string_view iface) {
    auto t = fsread::read_text_opt(iface_file(ctx, dir, iface, "speed"));
    if (!t) return std::nullopt;
    auto v = parse_i64(trim(*t));
    if (!v || *v <= 0) return std::nullopt;
    return v;
}

std::optional<std::string> first_ipv4_of(std::string_view output) {
    for (std::string_view line : split_lines(output)) {
        auto token = inet_token(line);
        if (!token) continue;
        std::string_view addr = token->substr(0, token->find('/'));
        if (!addr.empty()) return std::string(addr);
    }
    return std::nullopt;
}

std::string ipv4_subnet_of(std::string_view output) {
    for (std::string_view line : split_lines(output)) {
        auto token = inet_token(line);
        if (!token) continue;
        std::size_t slash = token->find('/');
        if (slash != std::string_view::npos) return std::string(token->substr(slash + 1));
    }
    return {};
}

std::vector<records::InterfaceAddress> addrs_of(std::string_view output) {
    std::vector<records::InterfaceAddress> out;
    for (std::string_view line : split_lines(output)) {
        auto t = split_ws(line);
        bool scoped_local = contains(line, "scope link") || contains(line, "scope host");
        for (std::size_t i = 0; i + 1 < t.size(); ++i) {
            bool v4 = t[i] == "inet";
            bool v6 = t[i] == "inet6";
            if (!v4 && !v6) continue;
            std::string_view tok = t[i + 1];
            std::size_t slash = tok.find('/');
            records::InterfaceAddress a;
            a.address = std::string(tok.substr(0, slash));
            a.subnet = slash == std::string_view::npos ? std::string()
                                                       : std::string(tok.substr(slash + 1));
            a.is_ipv6 = v6;
            if (v4 && a.address == "127.0.0.1") continue;
            if (v6 && (a.address == "::1" || starts_with(a.address, "fe80") || scoped_local))
                continue;
            out.push_back(std::move(a));
        }
    }
    return out;
}

std::string default_gateway_of(std::string_view output, std::string_view iface) {
    std::string kept;
    for (std::string_view line : split_lines(output)) {
        auto t = split_ws(line);
        bool names_iface = false;
        for (std::size_t i = 0; i + 1 < t.size(); ++i)
            if (t[i] == "dev" && t[i + 1] == iface) names_iface = true;
        if (!names_iface) continue;
        if (!kept.empty()) kept.push_back('\n');
        kept.append(line);
    }
    return network_parse::parse_default_gateway(kept.empty() ? output : std::string_view(kept));
}

std::optional<std::string> first_ipv4(const HostContext& ctx, std::string_view iface) {
    auto out = ip4_addr(ctx, iface);
    return out ? first_ipv4_of(*out) : std::nullopt;
}

std::string ipv4_subnet(const HostContext& ctx, std::string_view iface) {
    auto out = ip4_addr(ctx, iface);
    return out ? ipv4_subnet_of(*out) : std::string();
}

std::vector<records::InterfaceAddress> list_addrs(const HostContext& ctx, std::string_view iface) {
    auto out = run_ip(ctx, {"-o", "addr", "show", "dev", std::string(iface)});
    return out ? addrs_of(*out) : std::vector<records::InterfaceAddress>{};
}

std::string default_gateway(const HostContext& ctx, std::string_view iface) {
    auto out = run_ip(ctx, {"route", "show", "default"});
    return out ? default_gateway_of(*out, iface) : std::string();
}

DhcpState dhcp_state(const HostContext& ctx, std::string_view iface) {
    // 1. dhclient lease files.
    const std::string marker = "interface \"" + std::string(iface) + "\"";
    for (std::string_view d : {"/var/lib/dhcp", "/var/lib/dhclient"}) {
        auto dir = ctx.path(d);
        auto entries = fsread::list_dir(dir);
        if (!entries) continue;
        for (const std::string& name : *entries) {
            if (!ends_with(name, ".leases")) continue;
            auto text = fsread::read_text_opt(dir / name);
            if (!text || !contains(*text, marker)) continue;
            std::string server;
            for (std::string_view line : split_lines(*text)) {
                line = trim(line);
                constexpr std::string_view kOpt = "option dhcp-server-identifier ";
                if (!starts_with(line, kOpt)) continue;
                std::string_view rest = line.substr(kOpt.size());
                while (!rest.empty() && rest.back() == ';') rest.remove_suffix(1);
                server = std::string(trim(rest));
            }
            return {true, server};
        }
    }
    // 2. systemd-networkd.
    if (auto index =
            fsread::read_text_opt(ctx.path("/sys/class/net") / std::string(iface) / "ifindex")) {
        auto lease = fsread::read_text_opt(ctx.path("/run/systemd/netif/leases") /
                                           std::string(trim(*index)));
        if (lease) {
            for (std::string_view line : split_lines(*lease))
                if (starts_with(line, "SERVER_ADDRESS="))
                    return {true, std::string(trim(line.substr(15)))};
            return {true, ""};
        }
    }
    // 3. NetworkManager.
    auto nm = ctx.path("/var/lib/NetworkManager");
    if (fsread::exists(nm)) {
        if (auto entries = fsread::list_dir(nm)) {
            for (const std::string& name : *entries) {
                if (!ends_with(name, ".lease")) continue;
                std::string_view rest = name;
                std::size_t start = 0;
                for (std::size_t i = 0; i <= rest.size(); ++i) {
                    if (i == rest.size() || rest[i] == '-' || rest[i] == '.') {
                        if (rest.substr(start, i - start) == iface) return {true, ""};
                        start = i + 1;
                    }
                }
            }
        }
    }
    return {false, ""};
}

std::string fqdn(const HostContext& ctx) {
    auto out = cmd_util::run_plain(*ctx.commands, Command("hostname", {"--fqdn"}));
    return out ? std::string(trim(*out)) : std::string();
}

std::vector<records::HostsEntry> hosts_entries(const HostContext& ctx) {
    auto text = fsread::read_text_opt(ctx.path("/etc/hosts")).value_or("");
    auto entries = network_parse::parse_etc_hosts(text);
    if (entries.size() > kMaxHostsEntries) entries.resize(kMaxHostsEntries);
    return entries;
}

std::vector<records::RouteEntry> route_table(const HostContext& ctx) {
    std::vector<records::RouteEntry> routes;
    if (auto v4 = run_ip(ctx, {"route", "show"})) routes = network_parse::parse_ip_route(*v4);
    if (auto v6 = run_ip(ctx, {"-6", "route", "show"})) {
        auto more = network_parse::parse_ip_route(*v6);
        routes.insert(routes.end(), std::make_move_iterator(more.begin()),
                      std::make_move_iterator(more.end()));
    }
    if (routes.size() > kMaxRoutes) routes.resize(kMaxRoutes);
    return routes;
}

tl::expected<std::vector<records::NetworkMetrics>, RmmError> collect_network(const HostContext& ctx,
                                                                             NetworkSlot& slot) {
    return collect_network(ctx, slot, ctx.time->monotonic());
}

tl::expected<std::vector<records::NetworkMetrics>, RmmError> collect_network(
    const HostContext& ctx, NetworkSlot& slot, std::chrono::steady_clock::time_point now) {
    constexpr std::string_view kDir = "/sys/class/net";
    auto samples = sample_interfaces(ctx, kDir);
    if (!samples) return tl::unexpected(samples.error());

    std::lock_guard lock(slot.mutex);
    auto previous = std::move(slot.previous);
    slot.previous.emplace(now, *samples);

    double elapsed = 1.0;
    std::unordered_map<std::string, const NetSample*> before;
    if (previous) {
        elapsed = std::chrono::duration<double>(now - previous->first).count();
        if (elapsed < 0.001) elapsed = 0.001;
        for (const auto& s : previous->second) before.emplace(s.name, &s);
    }

    // One address listing per interface: the per-interface probes share it. The IPv4
    // address and subnet come from the listing's " inet " lines, which are exactly what the
    // IPv4-only listing prints (the results are those of separate runs).
    std::vector<records::NetworkMetrics> out;
    out.reserve(samples->size());
    for (const NetSample& s : *samples) {
        records::NetworkMetrics m;
        m.name = s.name;
        if (auto it = before.find(s.name); it != before.end()) {
            m.rx_bytes_per_sec = rate(s.rx_bytes, it->second->rx_bytes, elapsed);
            m.tx_bytes_per_sec = rate(s.tx_bytes, it->second->tx_bytes, elapsed);
        }
        auto dhcp = dhcp_state(ctx, s.name);
        m.dhcp_enabled = dhcp.enabled;
        m.dhcp_server = std::move(dhcp.server);
        m.is_up = is_up(ctx, kDir, s.name);
        auto listing = run_ip(ctx, {"-o", "addr", "show", "dev", s.name});
        m.ipv4 = listing ? first_ipv4_of(*listing) : std::nullopt;
        m.mac = mac_address(ctx, kDir, s.name);
        m.gateway = default_gateway(ctx, s.name);
        m.subnet = listing ? ipv4_subnet_of(*listing) : std::string();
        m.link_speed_mbps = link_speed_mbps(ctx, kDir, s.name);
        m.addresses = listing ? addrs_of(*listing) : std::vector<records::InterfaceAddress>{};
        out.push_back(std::move(m));
    }
    return out;
}

}  // namespace rmm_platform_linux::metrics_net
