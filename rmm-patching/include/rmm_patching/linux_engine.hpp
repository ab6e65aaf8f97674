// The apt patch engine of Debian-family hosts.
#pragma once

#include <atomic>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rmm_patching/linux_types.hpp"
#include "rmm_patching/pkgmgr.hpp"

namespace rmm_patching::linux_engine {

// Set by every install run that started; the next scan skips the list refresh once.
extern std::atomic<bool> SKIP_NEXT_CACHE_REFRESH;

std::vector<linux_types::AptUpgradable> parse_upgradable(std::string_view output);
pkgmgr::PatchInfo to_patch_info(const linux_types::AptUpgradable& entry,
                                const std::vector<std::string>& reboot_pkgs);

class LinuxPatchEngine final : public pkgmgr::LinuxPackageManager {
  public:
    explicit LinuxPatchEngine(linux_types::EngineConfig config = {}) : config_(std::move(config)) {}

    pkgmgr::PackageManager kind() const override { return pkgmgr::PackageManager::Apt; }
    [[nodiscard]] tl::expected<std::vector<pkgmgr::PatchInfo>, pkgmgr::RmmError> scan_available()
        override;
    [[nodiscard]] tl::expected<std::vector<pkgmgr::PatchInstallResult>, pkgmgr::RmmError>
    install_patches(const std::vector<std::string>& names) override;
    [[nodiscard]] tl::expected<bool, pkgmgr::RmmError> pending_reboot() override;

    std::optional<std::string> dpkg_version(const std::string& name) const;
    // `dpkg_version` of each name, in order.
    std::vector<std::optional<std::string>> dpkg_versions(
        const std::vector<std::string>& names) const;

  private:
    linux_types::EngineConfig config_;
};

}  // namespace rmm_patching::linux_engine
