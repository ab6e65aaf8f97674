// The dnf (or yum) patch engine of Red Hat-family hosts.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rmm_patching/linux_types.hpp"
#include "rmm_patching/pkgmgr.hpp"

namespace rmm_patching::linux_dnf {

struct DnfUpdate {
    std::string name;
    std::string arch;
    std::string version;
    std::string repo;
    bool operator==(const DnfUpdate&) const = default;
};

struct DnfSecurityEntry {
    std::string package;
    pkgmgr::PatchSeverity severity = pkgmgr::PatchSeverity::Medium;
    bool operator==(const DnfSecurityEntry&) const = default;
};

std::vector<DnfUpdate> parse_check_update(std::string_view output);
std::vector<DnfSecurityEntry> parse_updateinfo_security(std::string_view output);
std::optional<pkgmgr::PatchSeverity> severity_for(std::string_view name,
                                                  const std::vector<DnfSecurityEntry>& entries);
pkgmgr::PatchInfo to_patch_info(const DnfUpdate& update,
                                const std::vector<DnfSecurityEntry>& entries, bool needs_reboot);
// Trimmed; more than 400 bytes: the first 400 characters and "…".
std::string truncate_snippet(std::string_view text);

class DnfPatchEngine final : public pkgmgr::LinuxPackageManager {
  public:
    explicit DnfPatchEngine(linux_types::EngineConfig config = {}) : config_(std::move(config)) {}

    pkgmgr::PackageManager kind() const override { return pkgmgr::PackageManager::Dnf; }
    [[nodiscard]] tl::expected<std::vector<pkgmgr::PatchInfo>, pkgmgr::RmmError> scan_available()
        override;
    [[nodiscard]] tl::expected<std::vector<pkgmgr::PatchInstallResult>, pkgmgr::RmmError>
    install_patches(const std::vector<std::string>& names) override;
    [[nodiscard]] tl::expected<bool, pkgmgr::RmmError> pending_reboot() override;

    // "dnf" when the dnf path exists, else "yum".
    std::string tool() const;
    std::optional<std::string> rpm_version(const std::string& name) const;
    bool needs_restarting() const;

  private:
    linux_types::EngineConfig config_;
};

}  // namespace rmm_patching::linux_dnf
