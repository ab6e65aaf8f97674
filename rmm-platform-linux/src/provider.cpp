#include "rmm_platform_linux/provider.hpp"

namespace rmm_platform_linux::provider {

namespace {
std::unique_ptr<LinuxPackageManager> detect(const ProviderServices& s) {
    return s.detect_package_manager ? s.detect_package_manager() : nullptr;
}
}  // namespace

tl::expected<std::vector<PatchInfo>, RmmError> LinuxPatches::scan_available() const {
    if (!engine_) return tl::unexpected(RmmError::not_implemented("no package-manager engine"));
    return engine_->scan_available();
}

tl::expected<bool, RmmError> LinuxPatches::pending_reboot() const {
    if (!engine_) return tl::unexpected(RmmError::not_implemented("no package-manager engine"));
    return engine_->pending_reboot();
}

LinuxPlatformProvider::LinuxPlatformProvider(const ProviderServices& services, HostContext ctx)
    : ctx_(std::move(ctx)),
      patches_(detect(services)),
      backup_(services.make_backup_engine ? services.make_backup_engine() : nullptr),
      metrics_(std::make_unique<metrics::LinuxMetrics>(ctx_)),
      network_(ctx_),
      processes_(ctx_),
      software_(ctx_) {}

}  // namespace rmm_platform_linux::provider
