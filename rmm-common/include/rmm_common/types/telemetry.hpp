// The records of one gathering of host metrics (the telemetry snapshot and its parts) and
// the hosts-file and route records of the telemetry report.
#pragma once

#include <rmm_common/types/json_fwd.hpp>
#include <rmm_common/types/linux_extensions.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace rmm_common::types::telemetry {

// One line of the hosts file.
struct HostsEntry {
    std::string ip;
    std::vector<std::string> hostnames;
};

// One route.
struct RouteEntry {
    std::string destination;
    std::string gateway;
    std::string iface;
    std::optional<std::int64_t> metric;  // left out when absent
};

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

// One gathering of host metrics (the collectors fill it).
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
    std::optional<linux_extensions::LinuxTelemetryExtensions> linux_extensions;
    std::optional<std::int16_t> cpu_temperature_celsius;
    std::optional<std::int16_t> gpu_temperature_celsius;
    std::optional<BatteryMetrics> battery;
};

// The report a snapshot is taken for. Only inventory reports carry the host names and
// routes, so a snapshot for a full report leaves `fqdn`, `hosts_entries` and `routes` empty
// and does not run their programs.
enum class SnapshotFor { FullReport, InventoryReport };

void to_json(JsonTree& j, const HostsEntry& v);
void to_json(JsonTree& j, const RouteEntry& v);

}  // namespace rmm_common::types::telemetry
