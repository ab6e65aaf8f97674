#include "rmm_telemetry/report.hpp"

#include <array>
#include <cmath>
#include <limits>
#include <unordered_set>

#include <rmm_base/text.hpp>
#include <rmm_common/net.hpp>

namespace rmm_telemetry {
namespace {

namespace records = rmm_common::types::telemetry;

// A float of the report: widened to double, non-finite written as null.
Json number(double v) {
    if (!std::isfinite(v)) return nullptr;
    return Json(v);
}

Json whole_degrees(const std::optional<std::int16_t>& t) {
    if (!t) return nullptr;
    return Json(static_cast<double>(*t));
}

constexpr std::array<std::string_view, 15> kReportedFs = {
    "xfs",  "zfs",  "jfs",  "nfs",   "ext2",  "ext3",  "ext4",    "f2fs",
    "nfs4", "cifs", "ntfs", "btrfs", "smbfs", "exfat", "reiserfs"};
constexpr std::array<std::string_view, 8> kHiddenMountPrefixes = {
    "/sys", "/proc", "/run", "/dev", "/var", "/tmp", "/snap", "/boot"};

Json network_entry(const records::NetworkMetrics& n, std::string address, std::string subnet,
                   bool ipv6) {
    Json e = Json::object();
    e["address"] = std::move(address);
    e["dhcpEnabled"] = n.dhcp_enabled;
    e["dhcpServer"] = ipv6 ? std::string() : n.dhcp_server;
    e["gateway"] = ipv6 ? std::string() : n.gateway;
    e["isUp"] = n.is_up;
    e["linkSpeedMbps"] = n.link_speed_mbps ? Json(*n.link_speed_mbps) : Json(nullptr);
    e["mac"] = n.mac;
    e["name"] = n.name;
    e["subnet"] = std::move(subnet);
    return e;
}

}  // namespace

bool is_reported_disk(const records::DiskMetrics& disk) {
    bool fs_ok = false;
    for (auto fs : kReportedFs) fs_ok = fs_ok || disk.fs_type == fs;
    if (!fs_ok) return false;
    for (auto prefix : kHiddenMountPrefixes)
        if (std::string_view(disk.mount_point).starts_with(prefix)) return false;
    return true;
}

Json listening_ports(const rmm_common::types::process_net::NetworkSnapshot* table) {
    Json ports = Json::array();
    if (table == nullptr) return ports;
    std::unordered_set<std::uint16_t> seen;  // every entry is "tcp", so the port alone is the key
    for (const auto& c : table->items) {
        if (ports.size() > 999) break;
        if (c.state != "LISTEN") continue;
        if (!seen.insert(c.local_port).second) continue;
        Json e = Json::object();
        e["address"] = c.local_addr;
        e["pid"] = c.pid;
        e["port"] = c.local_port;
        e["process"] = c.process;
        e["proto"] = "tcp";
        ports.push_back(std::move(e));
    }
    return ports;
}

void put_connections(Json& report, const rmm_common::types::process_net::NetworkSnapshot& table) {
    put_section(report, "connections", table);
    auto sys = report.find("systemInfo");
    if (sys == report.end() || !sys->is_object()) return;
    auto meta = sys->find("networkMeta");
    if (meta == sys->end() || !meta->is_object()) return;
    (*meta)["listeningPorts"] = listening_ports(&table);
}

Json build_telemetry_payload(const records::TelemetrySnapshot& snap,
                             const std::vector<Json>& synthetic_results,
                             std::string_view report_type, std::uint64_t disk_read_bps,
                             std::uint64_t disk_write_bps, const ReportHost& host) {
    const std::string& hostname = host.facts.hostname;
    const std::string& os_version = host.facts.os_version;
    const std::uint64_t uptime = host.facts.uptime_seconds;
    const double load = host.facts.load_average;

    std::vector<const records::DiskMetrics*> disks;
    float worst = 0.0f;
    for (const auto& d : snap.disks) {
        if (!is_reported_disk(d)) continue;
        disks.push_back(&d);
        if (!std::isnan(d.usage_percent) && d.usage_percent > worst) worst = d.usage_percent;
    }
    std::uint64_t rx = 0, tx = 0;
    auto sat_add = [](std::uint64_t a, std::uint64_t b) {
        return a > std::numeric_limits<std::uint64_t>::max() - b
                   ? std::numeric_limits<std::uint64_t>::max()
                   : a + b;
    };
    for (const auto& n : snap.network) {
        rx = sat_add(rx, n.rx_bytes_per_sec);
        tx = sat_add(tx, n.tx_bytes_per_sec);
    }

    Json metrics = Json::object();
    metrics["cpuLoadAvg"] = number(load);
    metrics["cpuTempAvg"] = whole_degrees(snap.cpu_temperature_celsius);
    metrics["cpuUsagePercent"] = number(snap.cpu.usage_percent);
    metrics["diskReadAvg"] = disk_read_bps;
    metrics["diskReadMax"] = disk_read_bps;
    metrics["diskWorstPct"] = number(worst);
    metrics["diskWriteAvg"] = disk_write_bps;
    metrics["diskWriteMax"] = disk_write_bps;
    metrics["memoryTotalBytes"] = snap.memory.total_bytes;
    metrics["memoryUsagePercent"] = number(snap.memory.usage_percent);
    metrics["memoryUsedBytes"] = snap.memory.used_bytes;
    metrics["netRecvAvg"] = rx;
    metrics["netRecvMax"] = rx;
    metrics["netSentAvg"] = tx;
    metrics["netSentMax"] = tx;
    metrics["uptimeSeconds"] = uptime;

    Json cpu = Json::object();
    cpu["clockMhz"] = snap.cpu.clock_mhz ? Json(*snap.cpu.clock_mhz) : Json(nullptr);
    cpu["cores"] = snap.cpu.cores;
    cpu["loadAverage"] = number(load);
    cpu["logicalProcessors"] = snap.cpu.logical_processors;
    cpu["model"] = snap.cpu.model_name;
    cpu["physicalCores"] = snap.cpu.physical_cores;
    cpu["sockets"] = snap.cpu.sockets;
    cpu["usagePercent"] = number(snap.cpu.usage_percent);

    Json memory = Json::object();
    memory["swapTotal"] = snap.memory.swap_total_bytes;
    memory["swapUsed"] = snap.memory.swap_used_bytes;
    memory["total"] = snap.memory.total_bytes;
    memory["usagePercent"] = number(snap.memory.usage_percent);
    memory["used"] = snap.memory.used_bytes;

    Json disk_list = Json::array();
    for (const auto* d : disks) {
        Json e = Json::object();
        e["fsType"] = d->fs_type;
        e["mountPoint"] = d->mount_point;
        e["smartHealthy"] = d->smart_healthy.value_or(true);
        e["total"] = d->total_bytes;
        e["usagePercent"] = number(d->usage_percent);
        e["used"] = d->used_bytes;
        disk_list.push_back(std::move(e));
    }

    Json network = Json::array();
    for (const auto& n : snap.network) {
        if (!n.addresses.empty()) {
            for (const auto& a : n.addresses)
                network.push_back(network_entry(n, a.address, a.subnet, a.is_ipv6));
        } else {
            network.push_back(network_entry(n, n.ipv4.value_or(std::string()), n.subnet, false));
        }
    }

    Json controllers = Json::array();
    for (const auto& c : snap.storage_controllers) {
        Json e = Json::object();
        e["arrayStatus"] = c.array_status ? Json(*c.array_status) : Json(nullptr);
        e["detailSource"] = c.detail_source;
        e["model"] = c.model;
        e["raidLevel"] = c.raid_level ? Json(*c.raid_level) : Json(nullptr);
        e["type"] = c.controller_type;
        e["vendor"] = c.vendor;
        controllers.push_back(std::move(e));
    }

    Json network_meta = nullptr;
    if (report_type == kReportInventory) {
        network_meta = Json::object();
        network_meta["dnsSearch"] = snap.dns_search;
        network_meta["fqdn"] = snap.fqdn;
        network_meta["hostsEntries"] = section(snap.hosts_entries);
        network_meta["listeningPorts"] = listening_ports(nullptr);
        network_meta["routes"] = section(snap.routes);
    }

    Json system = Json::object();
    system["cpu"] = std::move(cpu);
    system["disks"] = std::move(disk_list);
    system["dnsServers"] = snap.dns_servers;
    system["hostname"] = hostname;
    system["memory"] = std::move(memory);
    system["modelName"] = nullptr;
    system["network"] = std::move(network);
    system["networkMeta"] = std::move(network_meta);
    system["osVersion"] = os_version;
    system["serialNumber"] = nullptr;
    system["storageControllers"] = std::move(controllers);
    system["uptime"] = uptime;

    Json bridge = Json::object();
    bridge["battery"] = nullptr;
    bridge["hardware"] =
        Json::object({{"cpu_temperature_celsius", whole_degrees(snap.cpu_temperature_celsius)},
                      {"gpu_temperature_celsius", whole_degrees(snap.gpu_temperature_celsius)}});

    Json report = Json::object();
    report["reportType"] = std::string(report_type);
    report["agentVersion"] = host.agent_version;
    report["metrics"] = std::move(metrics);
    report["systemInfo"] = std::move(system);
    report["bridge"] = std::move(bridge);
    report["failed_units"] = Json::array();
    report["synthetic_checks"] = Json(synthetic_results);
    return report;
}

std::string write_report(const Json& report, std::string* error) {
    try {
        return report.dump(-1, ' ', false, Json::error_handler_t::strict);
    } catch (const std::exception& e) {
        if (error != nullptr) *error = e.what();
        return "{}";
    }
}

}  // namespace rmm_telemetry
