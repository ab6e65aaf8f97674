// Host readers in the shapes the features take them in: the wiring hands these to the
// host-administration feature (the drive listing) and to the live log tails (the running
// containers).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "rmm_platform_linux/host.hpp"
#include "rmm_platform_linux/records.hpp"

namespace rmm_platform_linux::host_lookups {

// The mounted file systems of the disk collector; the error's display text when it fails.
[[nodiscard]] tl::expected<std::vector<records::DiskMetrics>, std::string> mounted_disks(
    const HostContext& ctx);

// Whether a running container has `ref` as its id or its name (none runs when the container
// listing cannot be read). Blocking: it runs the container engine's listing.
bool container_running(const HostContext& ctx, std::string_view ref);

}  // namespace rmm_platform_linux::host_lookups
