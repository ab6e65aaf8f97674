// Installed software: Debian packages, RPM packages, snaps and Flatpak applications.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "rmm_platform_linux/host.hpp"
#include "rmm_platform_linux/records.hpp"

namespace rmm_platform_linux::software {

// Runs a listing through the bounded runner (32 MiB / 64 KiB caps, 15 s): standard output
// as lossy UTF-8 whatever the exit status, or nothing when the runner failed.
std::optional<std::string> run_cmd(cmd_util::CommandSource& source, const std::string& program,
                                   std::vector<std::string> args);

// The listing commands, as run.
cmd_util::Command dpkg_command();
cmd_util::Command rpm_command();
cmd_util::Command snap_command();
cmd_util::Command flatpak_command();

// The Debian packages of the dpkg-query listing, each line led by its status: every row
// but those whose state (the status's second letter) is "n" (not installed) or "c" (only
// configuration files left); held packages ("hi") are listed.
std::vector<records::SoftwareEntry> parse_dpkg_query(std::string_view text);
std::vector<records::SoftwareEntry> parse_rpm_query(std::string_view text);
std::vector<records::LinuxPackage> parse_snap_list(std::string_view text);
std::vector<records::LinuxPackage> parse_flatpak_list(std::string_view text);

class LinuxSoftware {
  public:
    explicit LinuxSoftware(HostContext ctx = {}) : ctx_(std::move(ctx)) {}
    // Debian, then RPM, snap and Flatpak entries; never fails.
    [[nodiscard]] tl::expected<std::vector<records::SoftwareEntry>, RmmError> list_installed()
        const;

  private:
    HostContext ctx_;
};

}  // namespace rmm_platform_linux::software
