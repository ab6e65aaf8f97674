// Mounted filesystems with their size and use.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "rmm_platform_linux/host.hpp"
#include "rmm_platform_linux/records.hpp"

namespace rmm_platform_linux::metrics_disks {

// One line of /proc/self/mounts: fields with their octal escapes (\040 …) undone.
struct MountLine {
    std::string device;             // lossy UTF-8
    std::string mount_point;        // lossy UTF-8, as reported in the records
    std::string fs_type;            // lossy UTF-8
    std::string mount_point_bytes;  // the exact path bytes, for system calls
};

// Undoes the kernel's octal escapes ("\040" space, "\011" tab, "\012" line feed, "\134"
// backslash, any "\ooo"); other backslashes stay as written.
std::string unescape_mount_field(std::string_view field);

// Every line with at least three fields, in file order (bytes decoded lossily).
std::vector<MountLine> parse_mount_lines(std::string_view bytes);

// Whether the filesystem type is one of the listed network or remote types.
bool is_network_fs(std::string_view fs_type) noexcept;

// Whether a mount is one the disk list reports (real devices and network filesystems,
// outside /snap/ and /var/lib/docker/).
bool is_listed(const MountLine& m) noexcept;

// Size and use of one filesystem; nothing when its size is 0.
std::optional<records::DiskMetrics> disk_metrics(const MountLine& m, const FsUsage& usage);

// The disk list. Fails only when /proc/self/mounts cannot be read ("/proc/self/mounts: {}").
// stat/statvfs of network filesystems run under ctx.timing.network_fs_timeout; a mount that
// overruns is skipped with a warning, and skipped at once while the overrunning call is
// still stuck.
[[nodiscard]] tl::expected<std::vector<records::DiskMetrics>, RmmError> collect_disks(
    const HostContext& ctx);

}  // namespace rmm_platform_linux::metrics_disks
