#include "rmm_services_linux/uninstall_dispatch.hpp"

#include <rmm_base/process.hpp>
#include <rmm_base/text.hpp>

namespace rmm_services_linux::uninstall_dispatch {

namespace {
constexpr const char* kPackage = "veltrane-agent-server";
}

UninstallPlan build_uninstall_plan(bool purge) {
    std::string shell = "sleep 3; export DEBIAN_FRONTEND=noninteractive; ";
    if (purge) {
        shell += std::string("apt-get -y purge ") + kPackage + "; " +
                 "rm -f /etc/apt/sources.list.d/veltrane.list /usr/share/keyrings/veltrane.gpg";
    } else {
        shell += std::string("apt-get -y remove ") + kPackage;
    }
    return {"veltrane-agent-uninstall", std::move(shell)};
}

bool package_is_dpkg_installed(const UninstallConfig& config) {
    namespace process = rmm_base::process;
    process::Command cmd{.program = config.dpkg_query,
                         .args = {"-W", "-f=${Status}", kPackage},
                         .env = process::current_env()};
    process::Limits limits;
    limits.deadline = config.deadline;
    limits.stdout_cap = 64 * 1024;
    limits.stderr_cap = 64 * 1024;
    auto r = process::run(std::move(cmd), limits);
    if (!r || r->timed_out) return false;
    return rmm_base::text::to_utf8_lossy(r->stdout_bytes).find("install ok installed") !=
           std::string::npos;
}

}  // namespace rmm_services_linux::uninstall_dispatch
