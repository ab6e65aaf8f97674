#include "rmm_platform_linux/osrelease.hpp"

namespace rmm_platform_linux::osrelease {

std::optional<OsRelease> read(const HostRoot& root) {
    auto text = fsread::read_text_opt(root("/etc/os-release"));
    if (!text) return std::nullopt;
    return rmm_common::os_release::parse(*text);
}

}  // namespace rmm_platform_linux::osrelease
