// Reader of the operating-system identification file (/etc/os-release).
#pragma once

#include <string>
#include <string_view>

namespace rmm_platform_linux::osrelease {

struct OsRelease {
    std::string id;
    std::string version_id;
    std::string pretty_name;
    std::string version_codename;
    bool operator==(const OsRelease&) const = default;
};

// Never fails; keys that do not occur leave their field empty.
OsRelease parse(std::string_view text);

}  // namespace rmm_platform_linux::osrelease
