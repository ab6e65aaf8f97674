#include "rmm_platform_linux/report_host.hpp"

#include <rmm_common/os_release.hpp>
#include "rmm_platform_linux/host_facts.hpp"

namespace rmm_platform_linux::report_host {

std::string os_version_from_release(std::string_view text) {
    namespace osr = rmm_common::os_release;
    const auto os = osr::parse(text, {osr::Keys::AsWritten});
    if (os.name && os.version_id) return *os.name + " " + *os.version_id;
    if (os.name && os.version) return *os.name + " " + *os.version;
    if (os.name) return *os.name;
    if (os.version_id) return *os.version_id;
    return "unknown";
}

ReportHostFacts read_report_host_facts(const HostRoot& root,
                                       const std::optional<std::string>& env_hostname) {
    ReportHostFacts facts;
    facts.hostname = host_facts::hostname_or_env(root, env_hostname);
    if (auto text = fsread::read_text_opt(root("/etc/os-release")))
        facts.os_version = os_version_from_release(*text);
    facts.uptime_seconds = host_facts::read_uptime_seconds(root);
    facts.load_average = host_facts::read_load_average(root);
    return facts;
}

}  // namespace rmm_platform_linux::report_host
