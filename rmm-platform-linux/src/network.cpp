#include "rmm_platform_linux/network.hpp"

#include <unistd.h>

#include <unordered_map>
#include <unordered_set>

#include <rmm_base/log.hpp>

#include "text_util.hpp"

namespace rmm_platform_linux::network {

using namespace detail;
using network_parse::RawConn;

namespace {
constexpr std::string_view kTarget = "rmm_platform_linux::network";

std::optional<std::string> read_link(const std::filesystem::path& p) {
    char buf[256];
    ssize_t n = ::readlink(p.c_str(), buf, sizeof buf);
    if (n < 0) return std::nullopt;
    return std::string(buf, static_cast<std::size_t>(n));
}

std::optional<std::uint64_t> socket_inode(std::string_view target) {
    if (!starts_with(target, "socket:[") || !ends_with(target, "]")) return std::nullopt;
    std::string_view inner = target.substr(8, target.size() - 9);
    if (inner.empty()) return std::nullopt;
    return parse_u64(inner);
}
}  // namespace

std::vector<RawConn> read_table(const HostContext& ctx, std::string_view path,
                                std::string_view label, bool ipv6) {
    auto text = fsread::read_text_opt(ctx.path(path));
    if (!text) return {};
    return network_parse::parse_proc_net(*text, label, ipv6);
}

tl::expected<records::NetworkSnapshot, RmmError> LinuxNetwork::collect_all(std::size_t cap) const {
    std::vector<RawConn> conns;
    struct Table {
        std::string_view path, label;
        bool ipv6;
    };
    for (const Table& t :
         {Table{"/proc/net/tcp", "tcp", false}, Table{"/proc/net/tcp6", "tcp6", true},
          Table{"/proc/net/udp", "udp", false}, Table{"/proc/net/udp6", "udp6", true}}) {
        auto rows = read_table(ctx_, t.path, t.label, t.ipv6);
        conns.insert(conns.end(), std::make_move_iterator(rows.begin()),
                     std::make_move_iterator(rows.end()));
    }
    records::NetworkSnapshot snap;
    snap.total = conns.size();
    if (conns.size() > cap) {
        rmm_base::log::warn(kTarget, "network snapshot exceeded cap; truncating",
                            {{"event", "telemetry.network.truncated"},
                             {"total", conns.size()},
                             {"cap", cap},
                             {"dropped", conns.size() - cap}});
        conns.resize(cap);
        snap.truncated = true;
    }

    std::unordered_set<std::uint64_t> wanted;
    for (const auto& c : conns)
        if (c.inode != 0) wanted.insert(c.inode);
    std::unordered_map<std::uint64_t, std::pair<std::uint32_t, std::string>> owners;
    if (!wanted.empty()) {
        auto proc = ctx_.path("/proc");
        if (auto entries = fsread::list_dir(proc)) {
            for (const std::string& entry : *entries) {
                if (owners.size() >= wanted.size()) break;
                auto pid = parse_u32(entry);
                if (!pid) continue;
                auto fds = fsread::list_dir(proc / entry / "fd");
                if (!fds) continue;
                std::optional<std::string> comm;
                for (const std::string& fd : *fds) {
                    auto target = read_link(proc / entry / "fd" / fd);
                    if (!target || !is_valid_utf8(*target)) continue;
                    auto inode = socket_inode(*target);
                    if (!inode || !wanted.count(*inode) || owners.count(*inode)) continue;
                    if (!comm) {
                        auto t = fsread::read_bytes(proc / entry / "comm");
                        comm = t ? utf8_lossy(trim_end(*t)) : std::string();
                    }
                    owners.emplace(*inode, std::make_pair(*pid, *comm));
                }
            }
        }
    }
    snap.items.reserve(conns.size());
    for (auto& c : conns) {
        records::Connection out;
        out.proto = std::move(c.protocol);
        out.local_addr = std::move(c.local_addr);
        out.local_port = c.local_port;
        out.remote_addr = std::move(c.remote_addr);
        out.remote_port = c.remote_port;
        out.state = std::move(c.state);
        out.uid = c.uid;
        if (auto it = owners.find(c.inode); c.inode != 0 && it != owners.end()) {
            out.pid = it->second.first;
            out.process = it->second.second;
        }
        snap.items.push_back(std::move(out));
    }
    return snap;
}

}  // namespace rmm_platform_linux::network
