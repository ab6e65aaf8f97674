// SMART health verdicts of the host's block devices, carried over to the mounted
// filesystems that live on them.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "rmm_platform_linux/host.hpp"
#include "rmm_platform_linux/records.hpp"

namespace rmm_platform_linux::metrics_smart {

// (device path, healthy), in /sys/block order; devices without a verdict are absent.
using SmartList = std::vector<std::pair<std::string, bool>>;

// The verdict in smartctl's JSON output: "smart_status" → "passed" when it is a boolean,
// false when "smart_status" is there without a boolean "passed", and no verdict when the
// output has no "smart_status" at all (a device without SMART support). Not JSON:
// CollectionFailed "smartctl json parse: {}".
[[nodiscard]] tl::expected<std::optional<bool>, RmmError> parse_smartctl_json(
    std::string_view text);

// The smartctl arguments for one device. A spun-down disk is asked too: its verdict counts
// as much as an awake one's.
std::vector<std::string> smartctl_args(const std::string& device_path);

// Runs smartctl for every device of /sys/block except loop, ram, dm- and sr devices.
SmartList collect_smart_all(const HostContext& ctx);

// The same for the devices of `wanted` only (whole-device paths such as "/dev/sda").
SmartList collect_smart_of(const HostContext& ctx, const std::vector<std::string>& wanted);

// "/dev/sda1" → "/dev/sda", "/dev/nvme0n1p2" → "/dev/nvme0n1"; device-mapper, md and loop
// devices are their own whole device.
std::string whole_device(std::string_view device);

// Sets smart_healthy on each disk whose mount point maps (through /proc/self/mounts, the
// first line of a mount point winning) to a whole device of the SMART list.
void apply_smart(std::string_view mounts_bytes, std::vector<records::DiskMetrics>& disks,
                 const SmartList& smart);

// The whole devices to which `apply_smart` maps some disk of `disks` through the same
// mounts: the only devices whose verdict reaches a disk.
std::vector<std::string> devices_of_disks(std::string_view mounts_bytes,
                                          const std::vector<records::DiskMetrics>& disks);

}  // namespace rmm_platform_linux::metrics_smart
