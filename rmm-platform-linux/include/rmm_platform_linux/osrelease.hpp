// The host's operating-system identification file (/etc/os-release), read with the common
// parser (rmm_common/os_release.hpp).
#pragma once

#include <optional>

#include <rmm_common/os_release.hpp>

#include "rmm_platform_linux/host.hpp"

namespace rmm_platform_linux::osrelease {

using rmm_common::os_release::OsRelease;

// /etc/os-release under the host root, keys trimmed; none when it cannot be read as UTF-8
// text.
std::optional<OsRelease> read(const HostRoot& root);

}  // namespace rmm_platform_linux::osrelease
