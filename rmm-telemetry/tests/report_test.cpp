#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <rmm_common/types/containers.hpp>
#include <rmm_common/types/security.hpp>
#include <rmm_common/types/software.hpp>
#include <rmm_common/types/telemetry.hpp>
#include <rmm_platform_linux/failed_units.hpp>
#include <rmm_platform_linux/log_sources.hpp>

#include "rmm_telemetry/report.hpp"

namespace tel = rmm_telemetry;
namespace rec = rmm_common::types::telemetry;
namespace fs = std::filesystem;
using rmm_common::types::process_net::Connection;
using rmm_common::types::process_net::NetworkSnapshot;

namespace {

std::string slurp(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

rec::TelemetrySnapshot fixture_snapshot() {
    rec::TelemetrySnapshot s;
    s.timestamp = "2026-12-14T07:00:00Z";
    s.cpu.model_name = "Example CPU @ 2.40GHz";
    s.cpu.usage_percent = 12.3f;
    s.cpu.cores = 4;
    s.cpu.sockets = 1;
    s.cpu.physical_cores = 2;
    s.cpu.logical_processors = 4;
    s.cpu.clock_mhz = 2400;
    s.memory = {8000000000ULL, 2000000000ULL, 1000000ULL, 0, 25.0f};
    s.disks = {{"/", "ext4", 100, 50, 50.0f, true},
               {"/data", "btrfs", 200, 150, 75.5f, std::nullopt},
               {"/boot", "ext4", 10, 9, 90.0f, true},
               {"/var", "xfs", 10, 9, 99.0f, true},
               {"/home", "tmpfs", 10, 9, 98.0f, true},
               {"/variant", "ext4", 10, 9, 97.0f, true},
               {"/srv", "xfs", 10, 0, std::nanf(""), false}};
    rec::NetworkMetrics eth0;
    eth0.name = "eth0";
    eth0.mac = "52:54:00:12:34:56";
    eth0.is_up = true;
    eth0.link_speed_mbps = 1000;
    eth0.ipv4 = "192.0.2.10";
    eth0.subnet = "255.255.255.0";
    eth0.gateway = "192.0.2.1";
    eth0.dhcp_enabled = true;
    eth0.dhcp_server = "192.0.2.1";
    eth0.addresses = {{"192.0.2.10", "255.255.255.0", false},
                      {"192.0.2.11", "255.255.255.0", false},
                      {"2001:db8::10", "64", true}};
    eth0.rx_bytes_per_sec = 1000;
    eth0.tx_bytes_per_sec = 500;
    rec::NetworkMetrics lo;
    lo.name = "dummy0";
    lo.mac = "";
    lo.rx_bytes_per_sec = 24;
    lo.tx_bytes_per_sec = 6;
    s.network = {eth0, lo};
    s.storage_controllers = {
        {"SAS3008", "Broadcom", "raid", "lspci", std::string("1"), std::nullopt}};
    s.dns_servers = {"192.0.2.53"};
    s.dns_search = {"example.net"};
    s.fqdn = "web01.example.net";
    s.hosts_entries = {{"127.0.0.1", {"localhost"}}};
    s.routes = {{"0.0.0.0/0", "192.0.2.1", "eth0", 100}};
    s.cpu_temperature_celsius = 45;
    return s;
}

std::vector<rmm_platform_linux::failed_units::FailedUnitInfo> fixture_units() {
    return {{"nginx.service", "loaded", "failed", "failed", "A high performance web server"}};
}

// The host facts of the golden reports (what the host's reader gives for its fixture tree),
// as the agent of release 1.0.75.
tel::ReportHost fixture_host() {
    return tel::ReportHost{{"web01", "Debian GNU/Linux 12", 12345, 0.52}, "1.0.75"};
}

// The text with the release number replaced, so the golden file does not follow releases.
std::string normalised(tel::Json report) {
    report["agentVersion"] = "X";
    return tel::write_report(report);
}

}  // namespace

TEST(TelemetryReport, FullReportMatchesGolden) {
    auto report = tel::build_telemetry_payload(fixture_snapshot(), {}, tel::kReportFull, 1024000,
                                               512000, fixture_host());
    tel::put_section(report, "failed_units", fixture_units());  // as the failed-units row writes it
    EXPECT_EQ(report["agentVersion"], "1.0.75");
    auto golden = slurp(fs::path(RMM_TEST_DIR) / "tests/fixtures/telemetry/full_report.json");
    while (!golden.empty() && golden.back() == '\n') golden.pop_back();
    EXPECT_EQ(normalised(report), golden);
}

TEST(TelemetryReport, InventoryReportMatchesGolden) {
    NetworkSnapshot table;
    Connection c;
    c.proto = "tcp";
    c.local_addr = "0.0.0.0";
    c.local_port = 22;
    c.state = "LISTEN";
    c.pid = 812;
    c.process = "sshd";
    table.items.push_back(c);
    c.local_addr = "::";
    table.items.push_back(c);  // same port over IPv6: one entry
    c.proto = "udp";
    c.local_port = 53;
    c.state = "";
    table.items.push_back(c);  // UDP never listed
    table.total = 3;
    rmm_common::types::security::SecurityState security;
    std::vector<rmm_common::types::software::SoftwareEntry> software{
        {"bash", "5.2.15-2", std::nullopt, std::nullopt, std::uint64_t{7000000}}};
    std::vector<rmm_common::types::process_net::ProcessTop> procs{
        {1, "systemd", 0.5f, 1000, 0.1f, "root"}};
    std::vector<rmm_platform_linux::log_sources::LogSource> logs{
        {"file", "syslog", "System log", true, 10, 20, {}}};
    rmm_common::types::containers::ContainerSnapshot containers;
    containers.runtime = "docker";
    auto report = tel::build_telemetry_payload(fixture_snapshot(), {tel::Json{{"checkId", "c1"}}},
                                               tel::kReportInventory, 0, 0, fixture_host());
    // The inventory sections as their collector rows write them.
    tel::put_section(report, "security", security);
    tel::put_section(report, "software", software);
    tel::put_section(report, "processes", procs);
    tel::put_connections(report, table);
    tel::put_section(report, "log_sources", logs);
    tel::put_section(report, "containers", containers);
    tel::put_section(report, "failed_units",
                     std::vector<rmm_platform_linux::failed_units::FailedUnitInfo>{});
    auto golden = slurp(fs::path(RMM_TEST_DIR) / "tests/fixtures/telemetry/inventory_report.json");
    while (!golden.empty() && golden.back() == '\n') golden.pop_back();
    EXPECT_EQ(normalised(report), golden);
}

TEST(TelemetryReport, SectionsFollowInputsAndReportType) {
    NetworkSnapshot table;
    // A full report: no inventory keys and a null networkMeta even with a socket table given.
    auto full = tel::build_telemetry_payload(fixture_snapshot(), {}, tel::kReportFull, 0, 0,
                                             fixture_host());
    for (const char* k :
         {"security", "software", "processes", "connections", "log_sources", "containers"})
        EXPECT_FALSE(full.contains(k)) << k;
    EXPECT_TRUE(full["systemInfo"]["networkMeta"].is_null());
    EXPECT_EQ(full["failed_units"], tel::Json::array());
    EXPECT_EQ(full["synthetic_checks"], tel::Json::array());
    EXPECT_EQ(full.size(), 7u);
    tel::put_connections(full, table);
    EXPECT_TRUE(full["systemInfo"]["networkMeta"].is_null());
    EXPECT_EQ(full["connections"]["total"], 0);

    // An inventory report without inventory inputs: networkMeta with its five keys only.
    auto inv = tel::build_telemetry_payload(fixture_snapshot(), {}, tel::kReportInventory, 0, 0,
                                            fixture_host());
    EXPECT_EQ(inv.size(), 7u);
    ASSERT_TRUE(inv["systemInfo"]["networkMeta"].is_object());
    EXPECT_EQ(inv["systemInfo"]["networkMeta"].size(), 5u);
    EXPECT_EQ(inv["systemInfo"]["networkMeta"]["listeningPorts"], tel::Json::array());
}

TEST(TelemetryReport, ListeningPortsCappedAtOneThousand) {
    NetworkSnapshot table;
    for (int port = 1; port <= 1500; ++port) {
        Connection c;
        c.local_port = static_cast<std::uint16_t>(port);
        c.state = "LISTEN";
        table.items.push_back(c);
    }
    const auto ports = tel::listening_ports(&table);
    ASSERT_EQ(ports.size(), 1000u);
    EXPECT_EQ(ports.back()["port"], 1000);
}

TEST(TelemetryReport, DefaultHostFactsAndEmptySnapshot) {
    // What the report carries when the host tells nothing.
    rec::TelemetrySnapshot snap;
    const auto r =
        tel::build_telemetry_payload(snap, {}, tel::kReportFull, 0, 0, tel::ReportHost{});
    EXPECT_EQ(r["systemInfo"]["hostname"], "unknown");
    EXPECT_EQ(r["systemInfo"]["osVersion"], "unknown");
    EXPECT_EQ(r["metrics"]["uptimeSeconds"], 0);
    EXPECT_EQ(tel::write_report(r["metrics"]["cpuLoadAvg"]), "0.0");
    EXPECT_EQ(tel::write_report(r["metrics"]["diskWorstPct"]), "0.0");
    EXPECT_TRUE(r["metrics"]["cpuTempAvg"].is_null());
    EXPECT_EQ(r["systemInfo"]["disks"], tel::Json::array());
}
