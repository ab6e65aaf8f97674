// Checks of what the control plane asks to back up or restore: job ids, source paths and
// restore targets, against path tricks and system locations that are never backed up.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "rmm_common/error.hpp"

namespace rmm_backup {

namespace paths {

// The system locations first, then the agent's own configuration, state (credentials,
// restic password files, caches) and programs.
inline constexpr std::array<std::string_view, 17> kBlockedPrefixes{"/etc",
                                                                   "/boot",
                                                                   "/root",
                                                                   "/var/lib/mysql",
                                                                   "/var/lib/postgresql",
                                                                   "/var/lib/docker",
                                                                   "/proc",
                                                                   "/sys",
                                                                   "/dev",
                                                                   "/run",
                                                                   "/System",
                                                                   "/Library/Keychains",
                                                                   "/private/var/db",
                                                                   "/private/etc",
                                                                   "/etc/opt/veltrane",
                                                                   "/var/opt/veltrane",
                                                                   "/opt/veltrane"};

// The agent's own directories: the last three of the blocked prefixes.
inline constexpr std::array<std::string_view, 3> kAgentPrefixes{
    "/etc/opt/veltrane", "/var/opt/veltrane", "/opt/veltrane"};

// A 36-character UUID text (8-4-4-4-12, hexadecimal digits of either case).
[[nodiscard]] tl::expected<void, std::string> validate_job_id(std::string_view id);
// A job id that is put into a file name as it is: refused when it cannot be part of one
// name in the state directory (empty, "." or "..", holding "/" or NUL, over 200 bytes).
[[nodiscard]] tl::expected<void, std::string> check_file_name_id(std::string_view id);
// The canonical absolute path of an existing source, or the refusal.
[[nodiscard]] tl::expected<std::string, std::string> validate_source_path(std::string_view path);
// Refuses a path at or below a blocked prefix, or with a ".ssh" component.
[[nodiscard]] tl::expected<void, std::string> ensure_blocklist(std::string_view path);
// "--exclude" patterns for the blocked prefixes that lie below one of the (canonical)
// sources, then ".ssh".
std::vector<std::string> blocked_excludes(const std::vector<std::string>& canonical_sources);
// A restore target: absolute, no "..", not inside the agent's own directories (checked on
// the text and on the canonical path of its nearest existing ancestor); "/" restores to the
// original paths. The message is the reply's.
[[nodiscard]] tl::expected<void, std::string> check_restore_target(std::string_view target);

}  // namespace paths

// Every source checked in order; the canonical paths, or PolicyInvalid with the first
// refusal.
[[nodiscard]] tl::expected<std::vector<std::string>, rmm_common::error::RmmError> validate_sources(
    const std::vector<std::string>& sources);

}  // namespace rmm_backup
