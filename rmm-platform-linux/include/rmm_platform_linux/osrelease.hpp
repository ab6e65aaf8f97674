// Reader of the operating-system identification file (/etc/os-release): the one parser
// every reader of the agent uses.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "rmm_platform_linux/host.hpp"

namespace rmm_platform_linux::osrelease {

// The assignments the agent reads; a key that does not occur is absent, one assigned an
// empty value is present and empty.
struct OsRelease {
    std::optional<std::string> id;
    std::optional<std::string> version_id;
    std::optional<std::string> pretty_name;
    std::optional<std::string> version_codename;
    std::optional<std::string> name;
    std::optional<std::string> version;
    bool operator==(const OsRelease&) const = default;
};

// Never fails. Lines of the form KEY=value (the key exactly as written, up to the first
// "="); the value without surrounding white space, then without every leading and
// trailing double quote; the last assignment of a key wins; other lines are passed over.
OsRelease parse(std::string_view text);

// /etc/os-release under the host root; none when it cannot be read as UTF-8 text.
std::optional<OsRelease> read(const HostRoot& root);

}  // namespace rmm_platform_linux::osrelease
