#include "rmm_platform_linux/host_lookups.hpp"

#include "rmm_platform_linux/log_sources.hpp"
#include "rmm_platform_linux/metrics_disks.hpp"

namespace rmm_platform_linux::host_lookups {

tl::expected<std::vector<records::DiskMetrics>, std::string> mounted_disks(const HostContext& ctx) {
    auto disks = metrics_disks::collect_disks(ctx);
    if (!disks) return tl::unexpected(disks.error().to_string());
    return std::move(*disks);
}

bool container_running(const HostContext& ctx, std::string_view ref) {
    for (const auto& c : log_sources::list_docker_containers(ctx))
        if (c.id == ref || c.name == ref) return true;
    return false;
}

}  // namespace rmm_platform_linux::host_lookups
