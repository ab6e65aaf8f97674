// The agent's own removal (`cmd_uninstall`): only for the Debian package, handed to the
// service manager as a transient unit that removes the package a few seconds later.
#pragma once

#include <chrono>
#include <string>

namespace rmm_services_linux::uninstall_dispatch {

struct UninstallPlan {
    std::string unit;   // "veltrane-agent-uninstall"
    std::string shell;  // the text run by /bin/sh -c in the unit
};

struct UninstallConfig {
    std::string dpkg_query = "dpkg-query";
    std::string systemd_run = "systemd-run";
    // dpkg-query and systemd-run are killed after it.
    std::chrono::milliseconds deadline = std::chrono::seconds(90);
};

UninstallPlan build_uninstall_plan(bool purge);
// `dpkg-query -W -f=${Status} veltrane-agent-server` prints "install ok installed".
bool package_is_dpkg_installed(const UninstallConfig& config = {});

}  // namespace rmm_services_linux::uninstall_dispatch
