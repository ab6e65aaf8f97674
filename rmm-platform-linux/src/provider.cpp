#include "rmm_platform_linux/provider.hpp"

namespace rmm_platform_linux::provider {

LinuxPlatformProvider::LinuxPlatformProvider(HostContext ctx, metrics::SnapshotContents contents)
    : ctx_(std::move(ctx)),
      metrics_(std::make_unique<metrics::LinuxMetrics>(ctx_, contents)),
      network_(ctx_),
      processes_(ctx_),
      software_(ctx_) {}

}  // namespace rmm_platform_linux::provider
