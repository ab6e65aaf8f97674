// Reader of the operating-system identification file (/etc/os-release): the one parser
// every reader of the agent uses.
#pragma once

#include <cstdint>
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

// How a line's key is read: trimmed of white space (this reader's rule), or exactly as
// written, so that an indented line sets nothing (the report's and the enrollment's
// operating-system version).
enum class Keys : std::uint8_t { Trimmed, AsWritten };

// Never fails. Lines of the form KEY=value split at the first "=": the key as `keys` says,
// the value without surrounding white space and then without every leading and trailing
// double quote; the key compared exactly (case-sensitive); the last assignment of a key
// wins; other lines are passed over.
OsRelease parse(std::string_view text, Keys keys = Keys::Trimmed);

// /etc/os-release under the host root; none when it cannot be read as UTF-8 text.
std::optional<OsRelease> read(const HostRoot& root);

}  // namespace rmm_platform_linux::osrelease
