// The records the collectors fill. The shared JSON records come from rmm_common; the
// telemetry snapshot and its metric parts are defined here.
//
// INTERNAL STAND-IN: the snapshot records (TelemetrySnapshot, CpuMetrics, MemoryMetrics,
// DiskMetrics, NetworkMetrics, InterfaceAddress, StorageController, BatteryMetrics,
// LinuxPackage, LinuxTelemetryExtensions) belong in rmm_common::types::telemetry and
// ::linux_extensions; they live here until that component carries them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <rmm_common/types/containers.hpp>
#include <rmm_common/types/linux_extensions.hpp>
#include <rmm_common/types/process_net.hpp>
#include <rmm_common/types/software.hpp>
#include <rmm_common/types/telemetry.hpp>

namespace rmm_platform_linux::records {

using rmm_common::types::containers::ContainerInfo;
using rmm_common::types::containers::ContainerSnapshot;
using rmm_common::types::linux_extensions::ApparmorStatus;
using rmm_common::types::linux_extensions::SelinuxStatus;
using rmm_common::types::process_net::Connection;
using rmm_common::types::process_net::NetworkSnapshot;
using rmm_common::types::process_net::ProcessTop;
using rmm_common::types::software::SoftwareEntry;
using rmm_common::types::telemetry::HostsEntry;
using rmm_common::types::telemetry::RouteEntry;

struct CpuMetrics {
    std::string model_name;
    float usage_percent = 0.0f;
    std::vector<float> per_core_usage;
    std::uint32_t cores = 0;
    std::uint32_t sockets = 1;
    std::uint32_t physical_cores = 1;
    std::uint32_t logical_processors = 1;
    std::optional<std::uint32_t> clock_mhz;
};

struct MemoryMetrics {
    std::uint64_t total_bytes = 0;
    std::uint64_t used_bytes = 0;
    std::uint64_t swap_total_bytes = 0;
    std::uint64_t swap_used_bytes = 0;
    float usage_percent = 0.0f;
};

struct DiskMetrics {
    std::string mount_point;
    std::string fs_type;
    std::uint64_t total_bytes = 0;
    std::uint64_t used_bytes = 0;
    float usage_percent = 0.0f;
    std::optional<bool> smart_healthy;
};

struct InterfaceAddress {
    std::string address;
    std::string subnet;
    bool is_ipv6 = false;
    bool operator==(const InterfaceAddress&) const = default;
};

struct NetworkMetrics {
    std::string name;
    std::string mac;
    bool is_up = false;
    std::optional<std::int64_t> link_speed_mbps;
    std::optional<std::string> ipv4;
    std::string subnet;
    std::string gateway;
    bool dhcp_enabled = false;
    std::string dhcp_server;
    std::vector<InterfaceAddress> addresses;
    std::uint64_t rx_bytes_per_sec = 0;
    std::uint64_t tx_bytes_per_sec = 0;
};

struct StorageController {
    std::string model;
    std::string vendor;
    std::string controller_type;
    std::string detail_source;
    std::optional<std::string> raid_level;
    std::optional<std::string> array_status;
    bool operator==(const StorageController&) const = default;
};

struct BatteryMetrics {
    std::uint8_t percent = 0;
    bool charging = false;
    std::uint32_t cycle_count = 0;
    std::uint8_t health_percent = 100;
    bool operator==(const BatteryMetrics&) const = default;
};

// One snap or Flatpak application.
struct LinuxPackage {
    std::string name;
    std::string version;
    std::string channel;
    bool operator==(const LinuxPackage&) const = default;
};

struct LinuxTelemetryExtensions {
    std::string kernel_release;
    std::string os_id;
    std::string os_version_id;
    std::string os_pretty_name;
    std::string arch;
    std::string init_system;
    std::optional<std::string> init_version;
    ApparmorStatus apparmor_status = ApparmorStatus::Absent;
    std::uint32_t apparmor_profiles_total = 0;
    std::uint32_t apparmor_profiles_enforced = 0;
    std::uint32_t apparmor_profiles_complaining = 0;
    SelinuxStatus selinux_status = SelinuxStatus::Absent;
    bool cgroup_v2_enabled = false;
    bool reboot_required = false;
    std::vector<std::string> reboot_required_packages;
    std::vector<LinuxPackage> snap_packages;
    std::vector<LinuxPackage> flatpak_packages;
    std::string apt_sources_fingerprint;
    std::optional<std::string> firewall_default_policy;
};

// One gathering of host metrics (see LinuxMetrics::collect_all).
struct TelemetrySnapshot {
    std::string timestamp;  // RFC 3339 UTC, whole seconds, "Z"
    CpuMetrics cpu;
    MemoryMetrics memory;
    std::vector<DiskMetrics> disks;
    std::vector<NetworkMetrics> network;
    std::vector<StorageController> storage_controllers;
    std::vector<std::string> dns_servers;
    std::vector<std::string> dns_search;
    std::string fqdn;
    std::vector<HostsEntry> hosts_entries;
    std::vector<RouteEntry> routes;
    std::optional<LinuxTelemetryExtensions> linux_extensions;
    std::optional<std::int16_t> cpu_temperature_celsius;
    std::optional<std::int16_t> gpu_temperature_celsius;
    std::optional<BatteryMetrics> battery;
};

}  // namespace rmm_platform_linux::records
