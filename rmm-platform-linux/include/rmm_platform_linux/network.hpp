// The host's TCP and UDP sockets with their owning processes.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "rmm_platform_linux/host.hpp"
#include "rmm_platform_linux/network_parse.hpp"
#include "rmm_platform_linux/records.hpp"

namespace rmm_platform_linux::network {

// The sockets of one /proc/net table (host path); empty when it cannot be read.
std::vector<network_parse::RawConn> read_table(const HostContext& ctx, std::string_view path,
                                               std::string_view label, bool ipv6);

class LinuxNetwork {
  public:
    explicit LinuxNetwork(HostContext ctx = {}) : ctx_(std::move(ctx)) {}
    // tcp, tcp6, udp, udp6 in that order, at most `cap` of them, each with its owner.
    [[nodiscard]] tl::expected<records::NetworkSnapshot, RmmError> collect_all(
        std::size_t cap) const;

  private:
    HostContext ctx_;
};

}  // namespace rmm_platform_linux::network
