// Facts that name and describe this host: its name (by the rule each caller needs), uptime
// and load, and the device description the enrollment sends. Read through the host context
// (or its root prefix), so tests use fixture trees and canned program outputs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <rmm_common/package_manager.hpp>

#include "rmm_platform_linux/host.hpp"

namespace rmm_platform_linux::host_facts {

// --- host name ---------------------------------------------------------------------------

// /etc/hostname trimmed when that is not empty; else `env_hostname` (the HOSTNAME variable
// of the agent's environment, untrimmed) when it is valid UTF-8; else "unknown".
std::string hostname_or_env(const HostRoot& root, const std::optional<std::string>& env_hostname);

// /etc/hostname trimmed when that is not empty; else the `hostname` program's output (the
// agent's own environment, 10 s, 64 KiB) trimmed when it is valid UTF-8 and not empty; else
// "unknown". Blocking.
std::string hostname_or_unknown(const HostContext& host);

// --- uptime and load ----------------------------------------------------------------------

// Whole seconds of the first field of /proc/uptime (saturating; 0 when it does not read or
// is not positive).
std::uint64_t parse_uptime_seconds(std::string_view text);
// The first field of /proc/loadavg; 0 when it does not read.
double parse_load_average(std::string_view text);
// The same read from the files under the root; 0 when a file cannot be read.
std::uint64_t read_uptime_seconds(const HostRoot& root);
double read_load_average(const HostRoot& root);

// --- the device description of the enrollment ---------------------------------------------
// (the enrollment sends it as its device profile)

// The programs the description runs (names are looked up on PATH).
struct DevicePrograms {
    std::string hostname = "hostname";
    std::string uname = "uname";
};

struct DeviceFacts {
    std::string hostname;
    std::string os_type;
    std::string os_version;
    std::string kernel;
    std::optional<std::string> cpu_model;
    std::optional<std::uint32_t> cpu_cores;
    std::optional<std::uint64_t> mem_total_mb;
    rmm_common::PackageManager package_manager = rmm_common::PackageManager::Apt;
    std::string hardware_uuid;
};

// Never fails, every field has its fallback: hostname from /etc/hostname (trimmed), else the
// hostname program's standard output (trimmed, whatever its exit status), else "unknown";
// os_type and os_version from ID and VERSION_ID of /etc/os-release ("linux" and "unknown"
// when absent); kernel from `uname -r` (exit status 0), else "unknown"; the CPU model of
// /proc/cpuinfo; the CPUs this process may run on; MemTotal of /proc/meminfo in MiB; the
// package-manager family (package_manager::detect with the os-release files under the root
// and the context's PATH); the first acceptable identifier of /sys/class/dmi/id/product_uuid
// and /etc/machine-id (else empty). Files over 4 MiB or not UTF-8 count as unreadable. Blocking.
DeviceFacts read_device_facts(const HostContext& host, const DevicePrograms& programs = {});

// A hardware identifier worth sending: at least 8 characters, more than 7 of them ASCII
// letters or digits, not one repeated character, and no firmware placeholder text.
bool hardware_id_acceptable(std::string_view contents);

}  // namespace rmm_platform_linux::host_facts
