// Table tests of the pure parsers, on captured host files and hand-made hardware cases.
#include <gtest/gtest.h>

#include <rmm_common/os_release.hpp>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "../src/text_util.hpp"
#include "rmm_platform_linux/containers.hpp"
#include "rmm_platform_linux/extensions.hpp"
#include "rmm_platform_linux/failed_units.hpp"
#include "rmm_platform_linux/hardware_parse.hpp"
#include "rmm_platform_linux/log_sources.hpp"
#include "rmm_platform_linux/metrics_disks.hpp"
#include "rmm_platform_linux/metrics_net.hpp"
#include "rmm_platform_linux/metrics_sensors.hpp"
#include "rmm_platform_linux/metrics_smart.hpp"
#include "rmm_platform_linux/network_parse.hpp"
#include "rmm_platform_linux/proc_reader.hpp"
#include "rmm_platform_linux/process_parse.hpp"
#include "rmm_platform_linux/security_apparmor.hpp"
#include "rmm_platform_linux/software.hpp"
#include "test_support.hpp"

#include <rmm_base/log.hpp>

namespace rp = rmm_platform_linux;
using rmm_platform_linux::testing::fixture;

// --- text helpers --------------------------------------------------------------------

TEST(TextUtil, LinesTrimAndLossyDecoding) {
    using namespace rp::detail;
    EXPECT_EQ(split_lines("a\r\nb\n\nc"), (std::vector<std::string_view>{"a", "b", "", "c"}));
    EXPECT_EQ(split_lines("a\n"), (std::vector<std::string_view>{"a"}));
    EXPECT_TRUE(split_lines("").empty());
    EXPECT_EQ(trim("\xC2\xA0 x y\t\xE3\x80\x80"), "x y");  // NBSP and ideographic space
    EXPECT_EQ(utf8_lossy("a\xFF"
                         "b\xE2\x82"),
              "a\xEF\xBF\xBD"
              "b\xEF\xBF\xBD");
    EXPECT_EQ(parse_u64("+42"), 42u);
    EXPECT_FALSE(parse_u64("+"));
    EXPECT_FALSE(parse_u64("18446744073709551616"));
    EXPECT_FALSE(parse_u32("-1"));
    EXPECT_EQ(parse_i64("-1"), -1);
    EXPECT_EQ(take_chars("\xC3\xA9\xC3\xA9\xC3\xA9", 2), "\xC3\xA9\xC3\xA9");
}

// --- /proc/stat, /proc/meminfo, /proc/diskstats --------------------------------------

TEST(ProcReader, ProcStatAggregateAndShortLines) {
    auto s = rp::proc_reader::parse_proc_stat(
        "cpu 100 0 100 800 0 0 0 0 0 0\ncpu0 50 0 50 400\ncpu1 50 0 50 400\nintr 1 2 3\n");
    EXPECT_EQ(s.total.total(), 1000u);
    EXPECT_EQ(s.total.idle_part(), 800u);
    ASSERT_EQ(s.per_cpu.size(), 2u);
    EXPECT_EQ(s.per_cpu[1].iowait, 0u);
    EXPECT_EQ(s.per_cpu[1].guest_nice, 0u);

    // Three values: ignored; a bad token closes up.
    auto short_line = rp::proc_reader::parse_proc_stat("cpu 1 2 3\n");
    EXPECT_EQ(short_line.total.total(), 0u);
    auto bad_token = rp::proc_reader::parse_proc_stat("cpu 1 x 2 3 4\n");
    EXPECT_EQ(bad_token.total.user, 1u);
    EXPECT_EQ(bad_token.total.nice, 2u);
    EXPECT_EQ(bad_token.total.idle, 4u);

    // The captured host file: one entry per CPU line.
    auto live = rp::proc_reader::parse_proc_stat(fixture("live/proc_stat"));
    EXPECT_EQ(live.per_cpu.size(), 8u);
    EXPECT_GT(live.total.total(), 0u);
}

TEST(ProcReader, CpuUsagePercent) {
    using rp::proc_reader::CpuTimes;
    auto times = [](std::uint64_t busy, std::uint64_t idle) {
        CpuTimes t;
        t.user = busy;
        t.idle = idle;
        return t;
    };
    struct Case {
        CpuTimes prev, cur;
        float expected;
    } cases[] = {
        {times(200, 800), times(250, 850), 50.0f},   // total 1000 → 1100, idle 800 → 850
        {times(200, 800), times(200, 800), 0.0f},    // no progress
        {times(200, 800), times(400, 700), 100.0f},  // idle went backwards
        {times(500, 800), times(100, 800), 0.0f},    // total went backwards
    };
    for (const auto& c : cases)
        EXPECT_FLOAT_EQ(rp::proc_reader::cpu_usage_percent(c.prev, c.cur), c.expected);
}

TEST(ProcReader, MemInfo) {
    auto m = rp::proc_reader::parse_proc_meminfo(
        "MemTotal:        8000000 kB\nMemFree: 1 kB\nMemAvailable:    2000000 kB\nSwapTotal: 10 "
        "kB\nSwapFree: x\n");
    EXPECT_EQ(m.mem_total_kb, 8000000u);
    EXPECT_EQ(m.mem_available_kb, 2000000u);
    EXPECT_EQ(m.swap_total_kb, 10u);
    EXPECT_EQ(m.swap_free_kb, 0u);
    auto live = rp::proc_reader::parse_proc_meminfo(fixture("live/proc_meminfo"));
    EXPECT_GT(live.mem_total_kb, 0u);
    EXPECT_GT(live.mem_available_kb, 0u);
}

TEST(ProcReader, DiskstatsRowsAndTheDiskFilter) {
    std::string text;
    for (const char* name : {"sda", "sda1", "nvme0n1", "nvme0n1p2", "dm-0", "loop3", "ram0",
                             "md127", "mmcblk0", "mmcblk0p1", "xvda", "xvda1", "vdb"})
        text += std::string("   8  0 ") + name + " 1 2 3 4 5 6 7 8 9 10 11\n";
    text += "8 0 short 1 2 3 4 5 6 7 8 9 10\n";  // 13 tokens
    auto rows = rp::proc_reader::parse_proc_diskstats(text);
    ASSERT_EQ(rows.size(), 13u);
    EXPECT_EQ(rows[0].reads_completed, 1u);
    EXPECT_EQ(rows[0].sectors_read, 3u);
    EXPECT_EQ(rows[0].writes_completed, 5u);
    EXPECT_EQ(rows[0].sectors_written, 7u);
    std::vector<std::string> kept;
    for (const auto& r : rp::proc_reader::filter_physical_disks(rows)) kept.push_back(r.name);
    EXPECT_EQ(kept, (std::vector<std::string>{"sda", "nvme0n1", "md127", "mmcblk0", "mmcblk0p1",
                                              "xvda", "xvda1", "vdb"}));

    auto live = rp::proc_reader::filter_physical_disks(
        rp::proc_reader::parse_proc_diskstats(fixture("live/proc_diskstats")));
    ASSERT_FALSE(live.empty());
    EXPECT_EQ(live[0].name, "vda");
    EXPECT_GT(live[0].reads_completed, 0u);
}

// --- CPU topology, storage controllers ---------------------------------------------------

TEST(HardwareParse, CpuTopology) {
    using rp::hardware_parse::parse_cpuinfo_topology;
    auto single =
        parse_cpuinfo_topology("processor : 0\ncpu cores : 4\n\nprocessor : 1\ncpu cores : 4\n");
    EXPECT_EQ(single.sockets, 1u);
    EXPECT_EQ(single.physical_cores, 4u);
    EXPECT_EQ(single.logical_processors, 2u);
    EXPECT_FALSE(single.clock_mhz);

    auto dual = parse_cpuinfo_topology(fixture("hw/cpuinfo_dual_socket"));
    EXPECT_EQ(dual.sockets, 2u);
    EXPECT_EQ(dual.physical_cores, 4u);
    EXPECT_EQ(dual.logical_processors, 4u);
    EXPECT_EQ(dual.clock_mhz, 3100u);

    auto empty = parse_cpuinfo_topology("");
    EXPECT_EQ(empty, (rp::hardware_parse::CpuTopology{std::nullopt, 1, 1, 1}));

    auto live = parse_cpuinfo_topology(fixture("live/proc_cpuinfo"));
    EXPECT_EQ(live.logical_processors, 8u);
}

TEST(HardwareParse, StorageControllers) {
    auto list = rp::hardware_parse::parse_storage_controllers(fixture("hw/lspci_server"),
                                                              fixture("hw/mdstat_mixed"));
    struct Want {
        std::string model, vendor, type, source;
        std::optional<std::string> level, status;
    };
    std::vector<Want> want = {
        {"Cannon Lake PCH SATA AHCI Controller", "Intel Corporation", "ahci", "vendor_cli", {}, {}},
        {"MegaRAID SAS-3 3108 [Invader]", "Broadcom / LSI", "hw_raid", "vendor_cli", {}, {}},
        {"SAS3008 PCI-Express Fusion-MPT SAS-3", "Broadcom / LSI", "hba", "vendor_cli", {}, {}},
        {"NVMe SSD Controller PM9A1/PM9A3/980PRO",
         "Samsung Electronics Co Ltd",
         "unknown",
         "vendor_cli",
         {},
         {}},
        {"md0", "Linux MD", "sw_raid", "proc_mdstat", "RAID1", "Healthy"},
        {"md2", "Linux MD", "sw_raid", "proc_mdstat", "RAID5", "Degraded"},
        {"md3", "Linux MD", "sw_raid", "proc_mdstat", "RAID1", "Rebuilding"},
        {"md1", "Linux MD", "sw_raid", "proc_mdstat", std::nullopt, "Healthy"},
    };
    ASSERT_EQ(list.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
        SCOPED_TRACE(want[i].model);
        EXPECT_EQ(list[i].model, want[i].model);
        EXPECT_EQ(list[i].vendor, want[i].vendor);
        EXPECT_EQ(list[i].controller_type, want[i].type);
        EXPECT_EQ(list[i].detail_source, want[i].source);
        EXPECT_EQ(list[i].raid_level, want[i].level);
        EXPECT_EQ(list[i].array_status, want[i].status);
    }
    EXPECT_TRUE(rp::hardware_parse::parse_storage_controllers("", "").empty());
    // The captured virtual machine: one virtio mass-storage controller.
    auto live = rp::hardware_parse::parse_storage_controllers(fixture("live/lspci_mm"), "");
    ASSERT_EQ(live.size(), 1u);
    EXPECT_EQ(live[0].model, "Virtio 1.0 block device");
    EXPECT_EQ(live[0].controller_type, "unknown");
    // An unclosed quote still yields its token.
    auto open_quote = rp::hardware_parse::parse_storage_controllers(
        "00:1f.2 \"SATA controller\" \"Acme\" \"Fast", "");
    ASSERT_EQ(open_quote.size(), 1u);
    EXPECT_EQ(open_quote[0].model, "Fast");
}

// --- host network files --------------------------------------------------------------

TEST(NetworkParse, EtcHosts) {
    auto entries = rp::network_parse::parse_etc_hosts(
        "127.0.0.1 localhost\n"
        "::1 ip6-localhost ip6-loopback\n"
        "ff02::1 ip6-allnodes\n"
        "127.0.1.1 web01.example.com web01\n"
        "10.0.0.5 localhost\n"
        "192.168.1.10 db db.lan # primary\n"
        "192.168.1.11\n"
        "# only a comment\n");
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].ip, "127.0.1.1");
    EXPECT_EQ(entries[0].hostnames, (std::vector<std::string>{"web01.example.com", "web01"}));
    EXPECT_EQ(entries[1].ip, "10.0.0.5");
    EXPECT_EQ(entries[2].hostnames, (std::vector<std::string>{"db", "db.lan"}));
    // The captured file names only its own host names on loopback addresses.
    EXPECT_EQ(rp::network_parse::parse_etc_hosts(fixture("live/etc_hosts")).size(), 2u);
}

TEST(NetworkParse, ResolvConf) {
    auto r = rp::network_parse::parse_resolv_conf(
        "# comment\n; other\nnameserver 10.0.0.2\nnameserver 10.0.0.2\nnameserver\nsearch a "
        "b\ndomain a\n"
        "options ndots:2\nnameserver 1.1.1.1\n");
    EXPECT_EQ(r.nameservers, (std::vector<std::string>{"10.0.0.2", "1.1.1.1"}));
    EXPECT_EQ(r.search, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(
        rp::network_parse::parse_resolv_conf(fixture("live/etc_resolv_conf")).nameservers.size(),
        1u);
}

TEST(NetworkParse, IpRoute) {
    auto routes = rp::network_parse::parse_ip_route(
        "default via 192.168.1.1 dev eth0 proto dhcp metric 100\n"
        "192.168.1.0/24 dev eth0 proto kernel scope link src 192.168.1.20\n"
        "unreachable 10.9.0.0/16\n"
        "blackhole 10.8.0.0/16\n"
        "10.1.0.0/16 via 10.0.0.1 dev wg0 metric x\n"
        "10.2.0.0/16 dev eth1 metric\n");
    ASSERT_EQ(routes.size(), 4u);
    EXPECT_EQ(routes[0].destination, "default");
    EXPECT_EQ(routes[0].gateway, "192.168.1.1");
    EXPECT_EQ(routes[0].iface, "eth0");
    EXPECT_EQ(routes[0].metric, 100);
    EXPECT_EQ(routes[1].gateway, "");
    EXPECT_FALSE(routes[1].metric);
    EXPECT_FALSE(routes[2].metric);
    EXPECT_EQ(routes[3].iface, "eth1");
    EXPECT_FALSE(routes[3].metric);
    EXPECT_EQ(rp::network_parse::parse_ip_route(fixture("live/ip_route")).size(), 2u);
    EXPECT_FALSE(rp::network_parse::parse_ip_route(fixture("live/ip6_route")).empty());
}

TEST(NetworkParse, DefaultGateway) {
    using rp::network_parse::parse_default_gateway;
    EXPECT_EQ(parse_default_gateway("default via 10.0.0.1 dev eth0 metric 600\ndefault via "
                                    "10.0.0.2 dev wlan0 metric 100\n"),
              "10.0.0.2");
    EXPECT_EQ(
        parse_default_gateway("default via 10.0.0.1 dev eth0\ndefault via 10.0.0.2 dev eth1\n"),
        "10.0.0.1");
    EXPECT_EQ(parse_default_gateway("default dev ppp0 scope link\n"), "");
    EXPECT_EQ(parse_default_gateway("10.0.0.0/8 via 10.0.0.1 dev eth0\n"), "");
    EXPECT_EQ(parse_default_gateway(fixture("live/ip_route_default")), "192.0.2.1");
}

TEST(NetworkParse, DefaultGatewayMatchesTheWholeInterfaceName) {
    const std::string routes =
        "default via 10.0.1.1 dev eth01 metric 50\n"
        "default via 10.0.0.1 dev eth0 metric 100\n"
        "default via 10.0.2.1 dev eth1 metric 200\n";
    EXPECT_EQ(rp::metrics_net::default_gateway_of(routes, "eth0"), "10.0.0.1");
    EXPECT_EQ(rp::metrics_net::default_gateway_of(routes, "eth1"), "10.0.2.1");
    // An interface no line names gets the choice among all default routes.
    EXPECT_EQ(rp::metrics_net::default_gateway_of(routes, "wlan0"), "10.0.1.1");
}

TEST(NetworkParse, IpAddrOutput) {
    const std::string v4 =
        "2: eth0    inet 10.0.0.5/24 brd 10.0.0.255 scope global eth0\\       valid_lft forever\n";
    EXPECT_EQ(rp::metrics_net::first_ipv4_of(v4), "10.0.0.5");
    EXPECT_EQ(rp::metrics_net::ipv4_subnet_of(v4), "24");
    EXPECT_FALSE(rp::metrics_net::first_ipv4_of(""));
    EXPECT_EQ(rp::metrics_net::ipv4_subnet_of("2: eth0 inet 10.0.0.5 scope global\n"), "");

    auto addrs = rp::metrics_net::addrs_of(
        "1: lo    inet 127.0.0.1/8 scope host lo\n"
        "2: eth0    inet 169.254.3.4/16 scope link eth0\n"
        "2: eth0    inet 10.1.1.1/32 scope host eth0\n"
        "1: lo    inet6 ::1/128 scope host\n"
        "2: eth0    inet6 fe80::1/64 scope link\n"
        "2: eth0    inet6 fd00::9/64 scope link\n"
        "2: eth0    inet6 2001:db8::5/64 scope global\n");
    ASSERT_EQ(addrs.size(), 3u);
    EXPECT_EQ(addrs[0], (rp::records::InterfaceAddress{"169.254.3.4", "16", false}));
    EXPECT_EQ(addrs[1], (rp::records::InterfaceAddress{"10.1.1.1", "32", false}));
    EXPECT_EQ(addrs[2], (rp::records::InterfaceAddress{"2001:db8::5", "64", true}));

    auto live = rp::metrics_net::addrs_of(fixture("live/ip_o_addr"));
    ASSERT_EQ(live.size(), 2u);
    EXPECT_EQ(live[0].address, "192.0.2.2");
    EXPECT_EQ(live[1].address, "fd00::2");
}

// --- socket tables ---------------------------------------------------------------------

TEST(NetworkParse, SocketColumns) {
    using namespace rp::network_parse;
    EXPECT_EQ(split_addr("0100007F:0035", false),
              (std::pair<std::string, std::uint16_t>{"127.0.0.1", 53}));
    EXPECT_EQ(split_addr("0100007F", false).second, 0);
    EXPECT_EQ(decode_ipv6_hex("00000000000000000000000001000000"), "::1");
    EXPECT_EQ(decode_ipv6_hex("0000000000000000FFFF00000100007F"), "::ffff:127.0.0.1");
    EXPECT_EQ(decode_ipv6_hex("B80D0120000000000000000005000000"), "2001:db8::5");
    EXPECT_EQ(decode_ipv6_hex("000080FE00000000FF00FC00010000FE"), "fe80::fc:ff:fe00:1");
    EXPECT_EQ(decode_ipv6_hex("00000000000000000000000000000000"), "::");
    // 1:0:0:1:0:0:0:1: only the longer zero run is compressed.
    EXPECT_EQ(decode_ipv6_hex("00000100010000000000000001000000"), "1:0:0:1::1");
    EXPECT_EQ(parse_hex_port("ffff"), 65535);
    EXPECT_EQ(parse_hex_port("10000"), 0);
    EXPECT_EQ(parse_hex_port("zz"), 0);
    EXPECT_EQ(tcp_state("0a"), "LISTEN");
    EXPECT_EQ(tcp_state("0A"), "LISTEN");
    EXPECT_EQ(tcp_state("0D"), "UNKNOWN");
    EXPECT_EQ(tcp_state("1"), "UNKNOWN");

    rmm_base::log::ScopedCapture capture;
    EXPECT_EQ(decode_ipv4_hex("100007F"), "0.0.0.0");
    auto records = capture.with_event("net.parse.bad_ipv4_hex");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].field("len"), "7");
    EXPECT_EQ(records[0].message, "unexpected /proc/net ipv4 field width");
}

TEST(NetworkParse, ProcNetTables) {
    using namespace rp::network_parse;
    EXPECT_TRUE(parse_proc_net("  sl  local_address rem_address   st\n", "tcp", false).empty());
    auto tcp = parse_proc_net(fixture("live/proc_net_tcp"), "tcp", false);
    ASSERT_FALSE(tcp.empty());
    EXPECT_EQ(tcp[0].protocol, "tcp");
    EXPECT_FALSE(tcp[0].state.empty());
    auto udp = parse_proc_net(
        "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
        "timeout inode\n"
        "  0: 00000000:0044 00000000:0000 07 00000000:00000000 00:00000000 00000000     0        0 "
        "12345 2 0\n"
        "  1: short line\n",
        "udp", false);
    ASSERT_EQ(udp.size(), 1u);
    EXPECT_EQ(udp[0], (RawConn{"udp", "0.0.0.0", 68, "0.0.0.0", 0, "", 0, 12345}));
}

// --- os-release ------------------------------------------------------------------------

TEST(OsRelease, LiveFixture) {
    auto live = rmm_common::os_release::parse(fixture("live/etc_os_release"));
    EXPECT_EQ(live.id, "debian");
    EXPECT_FALSE(live.pretty_name.value_or("").empty());
}

// --- sensors, SMART, mounts ----------------------------------------------------------

TEST(Sensors, FallbackOutputTakesTemperaturesOnly) {
    auto list = rp::metrics_sensors::parse_sensors_output(fixture("hw/sensors_u_laptop"));
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0], (std::pair<std::string, std::int16_t>{"acpitz-acpi-0:temp1", 28}));
    EXPECT_EQ(list[1], (std::pair<std::string, std::int16_t>{"thinkpad-isa-0000:CPU", 52}));
    // The fan reading (1200) is not taken, so it cannot pose as the CPU temperature.
    EXPECT_EQ(rp::metrics_sensors::choose_temperatures(list).cpu, 52);
    auto orphan = rp::metrics_sensors::parse_sensors_output("  temp1_input: 30.4\n");
    ASSERT_EQ(orphan.size(), 1u);
    EXPECT_EQ(orphan[0].first, "sensors:temp");
}

TEST(Sensors, TemperatureChoice) {
    using rp::metrics_sensors::choose_temperatures;
    auto amd = choose_temperatures({{"k10temp:Tctl", 60}, {"amdgpu:edge", 48}});
    EXPECT_FALSE(amd.cpu);
    EXPECT_EQ(amd.gpu, 48);
    auto both = choose_temperatures({{"nouveau:GPU core", 70}});
    EXPECT_EQ(both.cpu, 70);
    EXPECT_EQ(both.gpu, 70);
}

TEST(Smart, JsonVerdicts) {
    using rp::metrics_smart::parse_smartctl_json;
    EXPECT_EQ(parse_smartctl_json(fixture("hw/smartctl_sda_passed.json")).value(),
              std::optional<bool>(true));
    EXPECT_EQ(parse_smartctl_json(fixture("hw/smartctl_nvme_failed.json")).value(),
              std::optional<bool>(false));
    EXPECT_EQ(parse_smartctl_json(R"({"smart_status":{"passed":"true"}})").value(),
              std::optional<bool>(false));
    EXPECT_EQ(parse_smartctl_json(R"({"smart_status":true})").value(), std::optional<bool>(false));
    // A disk without SMART support (the captured virtio disk) prints no "smart_status" at all:
    // no verdict, rather than a failing one.
    EXPECT_EQ(parse_smartctl_json(fixture("live/smartctl_vda.json")).value(), std::nullopt);
    auto bad = parse_smartctl_json("");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().to_string().rfind("Collection failed: smartctl json parse: ", 0), 0u);
    auto args = rp::metrics_smart::smartctl_args("/dev/sda");
    EXPECT_EQ(args, (std::vector<std::string>{"-j", "-A", "-H", "/dev/sda"}));
}

TEST(Smart, WholeDevice) {
    using rp::metrics_smart::whole_device;
    struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"/dev/sda1", "/dev/sda"},          {"/dev/sda", "/dev/sda"},
        {"/dev/nvme0n1p2", "/dev/nvme0n1"}, {"/dev/nvme0n1", "/dev/nvme0n1"},
        {"/dev/mmcblk0p1", "/dev/mmcblk0"}, {"/dev/mapper/vg-root", "/dev/mapper/vg-root"},
        {"/dev/dm-1", "/dev/dm-1"},         {"/dev/md0", "/dev/md0"},
        {"/dev/loop3", "/dev/loop3"},       {"/dev/vda", "/dev/vda"},
        {"/dev/xvda12", "/dev/xvda"},
    };
    for (const auto& c : cases) EXPECT_EQ(whole_device(c.in), c.out) << c.in;
}

TEST(Smart, VerdictsReachTheFilesystemsOfTheirDisk) {
    std::vector<rp::records::DiskMetrics> disks(4);
    disks[0].mount_point = "/";
    disks[1].mount_point = "/home";
    disks[2].mount_point = "/data";
    disks[3].mount_point = "/srv/my share";
    rp::metrics_smart::apply_smart(
        "/dev/sda1 / ext4 rw 0 0\n/dev/sdb1 / ext4 rw 0 0\n/dev/sda2 /home ext4 rw 0 0\n"
        "/dev/mapper/vg-data /data xfs rw 0 0\n/dev/nvme0n1p1 /srv/my\\040share ext4 rw 0 0\n",
        disks, {{"/dev/sda", false}, {"/dev/sdb", true}, {"/dev/nvme0n1", true}});
    EXPECT_EQ(disks[0].smart_healthy, false);  // the first line for "/" wins
    EXPECT_EQ(disks[1].smart_healthy, false);
    EXPECT_EQ(disks[2].smart_healthy, std::nullopt);
    EXPECT_EQ(disks[3].smart_healthy, true);
}

TEST(Smart, DevicesOfDisksAreThoseTheVerdictsCanReach) {
    // Exactly the devices `apply_smart` maps a disk to: the first line of a mount point wins,
    // a device outside /dev and a mount point without a disk give nothing, each device once.
    const std::string_view mounts =
        "/dev/sda1 / ext4 rw 0 0\n/dev/sdb1 / ext4 rw 0 0\n/dev/sda2 /home ext4 rw 0 0\n"
        "/dev/mapper/vg-data /data xfs rw 0 0\n/dev/nvme0n1p1 /srv/my\\040share ext4 rw 0 0\n"
        "/dev/sdc1 /mnt/unlisted ext4 rw 0 0\nserver:/export /nfs nfs rw 0 0\n";
    std::vector<rp::records::DiskMetrics> disks(5);
    disks[0].mount_point = "/";
    disks[1].mount_point = "/home";
    disks[2].mount_point = "/data";
    disks[3].mount_point = "/srv/my share";
    disks[4].mount_point = "/nfs";
    EXPECT_EQ(rp::metrics_smart::devices_of_disks(mounts, disks),
              (std::vector<std::string>{"/dev/sda", "/dev/mapper/vg-data", "/dev/nvme0n1"}));
    EXPECT_TRUE(rp::metrics_smart::devices_of_disks(mounts, {}).empty());
    EXPECT_TRUE(rp::metrics_smart::devices_of_disks("", disks).empty());

    // Given the verdicts of those devices only, every disk gets what all devices' verdicts
    // give it.
    const rp::metrics_smart::SmartList all = {{"/dev/sda", false},
                                              {"/dev/sdb", true},
                                              {"/dev/sdc", true},
                                              {"/dev/nvme0n1", true},
                                              {"/dev/mapper/vg-data", true}};
    const auto wanted = rp::metrics_smart::devices_of_disks(mounts, disks);
    rp::metrics_smart::SmartList some;
    for (const auto& v : all)
        if (std::find(wanted.begin(), wanted.end(), v.first) != wanted.end()) some.push_back(v);
    auto with_all = disks;
    auto with_some = disks;
    rp::metrics_smart::apply_smart(mounts, with_all, all);
    rp::metrics_smart::apply_smart(mounts, with_some, some);
    for (std::size_t i = 0; i < disks.size(); ++i)
        EXPECT_EQ(with_some[i].smart_healthy, with_all[i].smart_healthy) << i;
}

TEST(Disks, MountLinesAndListing) {
    using namespace rp::metrics_disks;
    EXPECT_EQ(unescape_mount_field("/mnt/a\\040b\\011c\\134d\\012"), "/mnt/a b\tc\\d\n");
    EXPECT_EQ(unescape_mount_field("/x\\9zz\\"), "/x\\9zz\\");
    auto lines = parse_mount_lines(
        "/dev/sda1 / ext4 rw 0 0\n"
        "/dev/sda1 /srv/bind ext4 rw 0 0\n"
        "proc /proc proc rw 0 0\n"
        "tmpfs /run tmpfs rw 0 0\n"
        "overlay /var/lib/docker/overlay2/x/merged overlay rw 0 0\n"
        "/dev/loop0 /snap/core/1 squashfs ro 0 0\n"
        "nas:/export /mnt/share nfs4 rw 0 0\n"
        "host:/export /mnt/fuse fuse rw 0 0\n"
        "/dev/sdb1 /mnt/caf\xE9\\040x ext4 rw 0 0\n"
        "short line\n");
    ASSERT_EQ(lines.size(), 9u);
    std::vector<std::string> listed;
    for (const auto& m : lines)
        if (is_listed(m)) listed.push_back(m.mount_point);
    EXPECT_EQ(listed,
              (std::vector<std::string>{"/", "/srv/bind", "/mnt/share", "/mnt/caf\xEF\xBF\xBD x"}));
    EXPECT_EQ(lines[8].mount_point_bytes, "/mnt/caf\xE9 x");

    auto d = disk_metrics(lines[0], rp::FsUsage{4096, 1000000, 250000});
    ASSERT_TRUE(d);
    EXPECT_EQ(d->total_bytes, 4096000000u);
    EXPECT_EQ(d->used_bytes, 3072000000u);
    EXPECT_FLOAT_EQ(d->usage_percent, 75.0f);
    EXPECT_FALSE(disk_metrics(lines[0], rp::FsUsage{4096, 0, 0}));
}

// --- processes -------------------------------------------------------------------------

TEST(ProcessParse, StatAndStatus) {
    using namespace rp::process_parse;
    auto s = parse_pid_stat("42 (weird) (name) S 1 42 42 0 -1 4194560 100 0 0 0 17 5 0 0 20 0 1 0");
    ASSERT_TRUE(s);
    EXPECT_EQ(s->name, "weird) (name");
    EXPECT_EQ(s->utime, 17u);
    EXPECT_EQ(s->stime, 5u);
    auto twelve = parse_pid_stat("1 (x) S 1 2 3 4 5 6 7 8 9 10 11");
    ASSERT_TRUE(twelve);
    EXPECT_EQ(twelve->utime, 11u);
    EXPECT_EQ(twelve->stime, 0u);
    EXPECT_EQ(parse_pid_stat("1 x S").error().to_string(), "Collection failed: stat: no comm open");
    EXPECT_EQ(parse_pid_stat("1 (x S").error().to_string(),
              "Collection failed: stat: no comm close");
    EXPECT_EQ(parse_pid_stat("1 )x( S").error().to_string(), "Collection failed: stat: bad comm");

    auto st = parse_pid_status("Name:\tx\nVmRSS:\t    2048 kB\nUid:\t1000\t1000\t1000\t1000\n");
    EXPECT_EQ(st.vm_rss_kb, 2048u);
    EXPECT_EQ(st.uid, 1000u);
    auto live = parse_pid_stat(fixture("live/proc_self_stat"));
    ASSERT_TRUE(live);
    EXPECT_EQ(live->name, "cat");
    EXPECT_GT(parse_pid_status(fixture("live/proc_self_status")).vm_rss_kb, 0u);
}

// --- software --------------------------------------------------------------------------

TEST(Software, DebianListingDropsOnlyPackagesThatAreNotInstalled) {
    auto rows = rp::software::parse_dpkg_query(
        "ii \tcurl\t7.88.1-10\tamd64\t450\n"
        "hi \theld\t2.0-1\tall\t12\n"
        "rc \told-kernel\t5.10\tamd64\t9000\n"
        "un \tpurged\t\tamd64\t\n"
        "pn \tpurge-pending\t\tamd64\t\n"
        "iU \tunpacked\t1.0\tamd64\t3\n"
        "iF \thalf-configured\t1.1\tamd64\t4\n"
        "ii \tempty-size\t1.0\tall\t\n"
        "ii \tshort\t1.0\n");
    std::vector<std::string> names;
    for (const auto& r : rows) names.push_back(r.name);
    EXPECT_EQ(names, (std::vector<std::string>{"curl", "held", "unpacked", "half-configured",
                                               "empty-size"}));
    ASSERT_EQ(rows.size(), 5u);
    EXPECT_EQ(rows[0].version, "7.88.1-10");
    EXPECT_EQ(rows[0].size_bytes, 460800u);
    EXPECT_FALSE(rows[0].publisher);
    EXPECT_FALSE(rows[0].install_date);
    EXPECT_EQ(rows[1].version, "2.0-1");
    EXPECT_EQ(rows[1].size_bytes, 12288u);
    EXPECT_FALSE(rows[4].size_bytes);
    auto live = rp::software::parse_dpkg_query(fixture("live/dpkg_query"));
    EXPECT_GT(live.size(), 100u);
}

TEST(Software, RpmSnapFlatpak) {
    auto rpm = rp::software::parse_rpm_query(fixture("hw/rpm_query"));
    ASSERT_EQ(rpm.size(), 2u);
    EXPECT_EQ(rpm[0].version, "0:5.1.8-6.el9");
    EXPECT_EQ(rpm[0].size_bytes, 7738634u);
    EXPECT_EQ(rpm[1].version, "1:3.0.7-24.el9");
    EXPECT_FALSE(rpm[1].size_bytes);

    auto snaps = rp::software::parse_snap_list(fixture("hw/snap_list"));
    ASSERT_EQ(snaps.size(), 2u);
    EXPECT_EQ(snaps[0], (rp::records::LinuxPackage{"core20", "20230801", "latest/stable"}));
    EXPECT_TRUE(rp::software::parse_snap_list("core20 1 2 latest/stable\n").empty());

    auto flatpaks = rp::software::parse_flatpak_list(fixture("hw/flatpak_list"));
    ASSERT_EQ(flatpaks.size(), 2u);
    EXPECT_EQ(flatpaks[1], (rp::records::LinuxPackage{"org.gnome.Calculator", "45.0", "stable"}));
}

// --- failed units ----------------------------------------------------------------------

TEST(FailedUnits, Parse) {
    auto units = rp::failed_units::parse_failed_units(rp::testing::fixture("hw/systemctl_failed"));
    ASSERT_EQ(units.size(), 2u);
    EXPECT_EQ(units[0],
              (rp::failed_units::FailedUnitInfo{"nginx.service", "loaded", "failed", "failed",
                                                "A high performance web server"}));
    EXPECT_EQ(units[1].name, "postgresql@15-main.service");

    std::string many;
    for (int i = 0; i < 150; ++i)
        many += "u" + std::to_string(i) + ".service loaded failed failed x\n";
    EXPECT_EQ(rp::failed_units::parse_failed_units(many).size(), 100u);

    std::string long_line =
        std::string(300, 'n') + ".service loaded failed failed " + std::string(300, 'd') + "\n";
    auto cut = rp::failed_units::parse_failed_units(long_line);
    ASSERT_EQ(cut.size(), 1u);
    EXPECT_EQ(cut[0].name.size(), 256u);
    EXPECT_EQ(cut[0].description.size(), 200u);
}

// --- containers and log sources --------------------------------------------------------

TEST(Containers, ListingRows) {
    auto items = rp::containers::parse_ps(fixture("hw/docker_ps.jsonl"), "docker");
    ASSERT_EQ(items.size(), 3u);
    EXPECT_EQ(items[0].name, "web");
    EXPECT_EQ(items[0].state, "running");
    EXPECT_EQ(items[0].health, "healthy");
    EXPECT_EQ(items[0].ports, "0.0.0.0:8080->80/tcp");
    EXPECT_EQ(items[1].name, "ffee001122");
    EXPECT_EQ(items[1].state, "exited");
    EXPECT_EQ(items[2].state, "running");
    EXPECT_EQ(items[2].health, "starting");
    EXPECT_EQ(items[2].runtime, "docker");

    using rp::containers::state_from_status;
    EXPECT_EQ(state_from_status("Restarting (1) 5 seconds ago"), "restarting");
    EXPECT_EQ(state_from_status("Removal In Progress"), "");
    EXPECT_EQ(state_from_status(""), "");
    EXPECT_EQ(rp::containers::health_from_status("Up 1 hour (unhealthy)"), "unhealthy");
}

TEST(Containers, UsageRowsAndSizes) {
    auto index = rp::containers::parse_stats(fixture("hw/docker_stats.jsonl"));
    ASSERT_EQ(index.size(), 2u);
    EXPECT_FLOAT_EQ(index["abc123def456"].cpu_pct, 12.5f);
    EXPECT_EQ(index["abc123def456"].mem_bytes, 1572864u);
    EXPECT_EQ(index["abc123def456"].mem_limit_bytes, 8160437862u);
    EXPECT_EQ(index["0011aabbcc"].mem_bytes, 0u);
    EXPECT_FLOAT_EQ(index["0011aabbcc"].cpu_pct, 0.0f);
    EXPECT_TRUE(
        rp::containers::parse_stats("{\"ID\":\"\"}\n{\"ID\":5,\"Container\":\"x\"}\n").empty());

    using rp::containers::parse_mem_usage;
    EXPECT_EQ(parse_mem_usage("512B / 1GB"),
              (std::pair<std::uint64_t, std::uint64_t>{512, 1000000000}));
    EXPECT_EQ(parse_mem_usage("-- / --"), (std::pair<std::uint64_t, std::uint64_t>{0, 0}));
    EXPECT_EQ(parse_mem_usage("100MiB"), (std::pair<std::uint64_t, std::uint64_t>{104857600, 0}));
    EXPECT_EQ(rp::containers::parse_size("1.2.3GB"), 0u);
    EXPECT_FLOAT_EQ(rp::containers::parse_percent(" 7.25%% "), 7.25f);
}

TEST(LogSources, AllowListAndContainerRefs) {
    using namespace rp::log_sources;
    EXPECT_EQ(allowlist_label("auth"), "Auth log");
    EXPECT_FALSE(allowlist_label("Auth"));
    EXPECT_FALSE(allowlist_label("/var/log/auth.log"));
    EXPECT_EQ(resolve_allowlist_path("apt_history"), "/var/log/apt/history.log");
    EXPECT_TRUE(is_valid_container_ref(std::string(64, 'a')));
    EXPECT_TRUE(is_valid_container_ref("web_1.blue-2"));
    for (const std::string& bad : {std::string(), std::string(129, 'a'), std::string("_x"),
                                   std::string("-x"), std::string("a/b"), std::string("a b")})
        EXPECT_FALSE(is_valid_container_ref(bad)) << bad;

    auto ps = parse_docker_ps(fixture("hw/docker_ps.jsonl"));
    ASSERT_EQ(ps.size(), 3u);
    EXPECT_EQ(ps[0].name, "web");
    EXPECT_EQ(ps[0].image, "nginx:1.25");
    EXPECT_EQ(ps[1].name, "ffee001122");
    EXPECT_FALSE(ps[1].image);
}

// --- Linux extensions: decisions on program output ---------------------------------------

TEST(Extensions, ProgramOutputDecisions) {
    using namespace rp::extensions;
    EXPECT_EQ(init_version_of("systemd 252 (252.22-1~deb12u1)\n+PAM +AUDIT\n"), "252");
    EXPECT_EQ(ufw_policy_of(fixture("hw/ufw_status_verbose")), "deny");
    EXPECT_FALSE(ufw_policy_of("Status: inactive\n"));
    EXPECT_EQ(firewalld_policy_of("public\n"), "deny");
    EXPECT_EQ(firewalld_policy_of("trusted\n"), "allow");
    EXPECT_FALSE(firewalld_policy_of("\n"));
    EXPECT_EQ(nft_policy_of(fixture("hw/nft_ruleset.json")), "deny");
    EXPECT_EQ(nft_policy_of(R"({"chain":{"policy":"accept"}})"), "allow");
    EXPECT_FALSE(nft_policy_of(R"({"nftables":[]})"));
    EXPECT_EQ(
        iptables_policy_of("Chain INPUT (policy ACCEPT)\ntarget prot opt source destination\n"),
        "allow");
    EXPECT_EQ(iptables_policy_of("Chain INPUT (policy DROP 0 packets)\n"), "deny");
    EXPECT_FALSE(iptables_policy_of("Chain INPUT\n"));
    EXPECT_EQ(selinux_status_of("Enforcing\n"), rp::records::SelinuxStatus::Enforcing);
    EXPECT_EQ(selinux_status_of("enforcing\n"), rp::records::SelinuxStatus::Absent);

    auto aa = rp::security::apparmor::parse_aa_status_json(
        R"({"version":"2","profiles":{"/usr/bin/man":"enforce","nvidia_modprobe":"complain","x":"enforce"}})");
    ASSERT_TRUE(aa);
    EXPECT_EQ(aa->total, 3u);
    EXPECT_EQ(aa->enforced, 2u);
    EXPECT_EQ(aa->complaining, 1u);
}
