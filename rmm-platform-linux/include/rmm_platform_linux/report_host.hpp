// What the telemetry report says of the host beside its metrics: the host name, the
// operating-system version, uptime and load, read from the files under the host root.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <rmm_common/types/report_host.hpp>

#include "rmm_platform_linux/host.hpp"

namespace rmm_platform_linux::report_host {

using rmm_common::types::telemetry::ReportHostFacts;

// The report's operating-system version from the text of /etc/os-release: "NAME VERSION_ID",
// else "NAME VERSION", else NAME, else VERSION_ID, else "unknown".
std::string os_version_from_release(std::string_view text);

// /etc/hostname (else `env_hostname`, else "unknown"), /etc/os-release, /proc/uptime and
// /proc/loadavg under `root`; a file that cannot be read gives its default. Blocking (small
// file reads).
ReportHostFacts read_report_host_facts(const HostRoot& root,
                                       const std::optional<std::string>& env_hostname);

}  // namespace rmm_platform_linux::report_host
