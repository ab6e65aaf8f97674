// The zypper patch engine of SUSE-family hosts.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rmm_patching/linux_types.hpp"
#include "rmm_patching/pkgmgr.hpp"

namespace rmm_patching::linux_zypper {

struct ZypperUpdate {
    std::string name;
    std::string version;
    std::string arch;
    std::string repo;
    bool operator==(const ZypperUpdate&) const = default;
};

std::vector<ZypperUpdate> parse_list_updates(std::string_view output);
pkgmgr::PatchInfo to_patch_info(const ZypperUpdate& update, bool needs_reboot);
std::string truncate_snippet(std::string_view text);

class ZypperPatchEngine final : public pkgmgr::LinuxPackageManager {
  public:
    explicit ZypperPatchEngine(linux_types::EngineConfig config = {})
        : config_(std::move(config)) {}

    pkgmgr::PackageManager kind() const override { return pkgmgr::PackageManager::Zypper; }
    [[nodiscard]] tl::expected<std::vector<pkgmgr::PatchInfo>, pkgmgr::RmmError> scan_available()
        override;
    [[nodiscard]] tl::expected<std::vector<pkgmgr::PatchInstallResult>, pkgmgr::RmmError>
    install_patches(const std::vector<std::string>& names) override;
    [[nodiscard]] tl::expected<bool, pkgmgr::RmmError> pending_reboot() override;

    std::optional<std::string> rpm_version(const std::string& name) const;
    bool needs_rebooting() const;

  private:
    linux_types::EngineConfig config_;
};

}  // namespace rmm_patching::linux_zypper
