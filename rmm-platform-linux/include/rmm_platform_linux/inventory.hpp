// What the inventory heartbeat carries about the host: the hardware description
// (processor, memory, network adapters, firmware, operating system, install date and
// per-disk SMART reliability), the installed packages and the loaded kernel modules.
//
// Everything is read through the host context (root prefix, command source, probe
// deadline), so tests point it at fixture trees and canned outputs.
#pragma once

#include <rmm_protocol/events.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rmm_platform_linux/cmd_util.hpp"
#include "rmm_platform_linux/host.hpp"

namespace rmm_platform_linux::inventory {

inline constexpr std::size_t kMaxSoftware = 1500;
inline constexpr std::size_t kMaxDrivers = 256;

struct CpuSummary {
    std::string model;
    std::uint32_t cores = 0;
    std::uint32_t threads = 0;
    bool operator==(const CpuSummary&) const = default;
};

// /proc/cpuinfo: model name (cut at a second ':'), "processor" line count, "cpu cores" or
// the processor count.
CpuSummary parse_cpuinfo(std::string_view text);
// MemTotal of /proc/meminfo in bytes (saturating); 0 when absent.
std::uint64_t parse_mem_total(std::string_view text);
// "MM/DD/YYYY" -> "YYYY-MM-DD" (month and day padded to two characters); else empty.
std::string bios_date_ymd(std::string_view dmi_date);
// The "Filesystem created:" line of a tune2fs listing as "%Y-%m-%d"; else empty.
std::string tune2fs_created_date(std::string_view listing);
// A disk record from smartctl's JSON output; nothing when it does not parse.
std::optional<rmm_protocol::DiskReliability> parse_smartctl(std::string_view json,
                                                            std::string device,
                                                            std::string media_type);

// The DMI attribute /sys/class/dmi/id/{name}, trimmed; empty when unreadable.
std::string read_dmi(const HostContext& host, std::string_view name);
// Standard output of a bounded run (C locale, 4 MiB caps, the probe deadline) whatever its
// exit status; empty when it could not be started or passed the deadline (the child and its
// process group are killed then).
std::string probe_stdout(const HostContext& host, const cmd_util::Command& command);

// Builds the hardware description; never fails. Blocking: run it on the blocking pool.
rmm_protocol::HardwareInfo collect_hardware_info(const HostContext& host);

// The dpkg listing lines (name, version, maintainer, installed KiB), appended to `out` until
// it holds `cap` entries.
void append_dpkg_rows(std::string_view text, std::vector<rmm_protocol::SoftwareEntry>& out,
                      std::size_t cap);
// dpkg rows, then rpm rows while there is room; at most 1500. Each package-manager query
// runs with the agent's own environment and `deadline` (the caller's own limit, so a query
// it no longer waits for is killed rather than left running). Blocking.
std::vector<rmm_protocol::SoftwareEntry> collect_installed_software(
    const HostContext& host, std::chrono::milliseconds deadline);

// Module names of a /proc/modules text, at most 256.
std::vector<rmm_protocol::DriverInfo> parse_proc_modules(std::string_view text);
// /proc/modules under the host root; unreadable: empty (warning logged). Blocking.
std::vector<rmm_protocol::DriverInfo> collect_drivers(const HostContext& host);

}  // namespace rmm_platform_linux::inventory
