// The collectors over fixture trees (a host root prefix) and canned command outputs.
#include <gtest/gtest.h>

#include <sys/personality.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>
#include <rmm_base/log.hpp>

#include "fake_commands.hpp"
#include "rmm_platform_linux/containers.hpp"
#include "rmm_platform_linux/extensions.hpp"
#include "rmm_platform_linux/failed_units.hpp"
#include "rmm_platform_linux/log_sources.hpp"
#include "rmm_platform_linux/metrics.hpp"
#include "rmm_platform_linux/metrics_battery.hpp"
#include "rmm_platform_linux/metrics_disks.hpp"
#include "rmm_platform_linux/metrics_net.hpp"
#include "rmm_platform_linux/metrics_sensors.hpp"
#include "rmm_platform_linux/metrics_smart.hpp"
#include "rmm_platform_linux/network.hpp"
#include "rmm_platform_linux/processes.hpp"
#include "rmm_platform_linux/software.hpp"
#include "rmm_platform_linux/telemetry_rows.hpp"
#include "test_support.hpp"

namespace rp = rmm_platform_linux;
using rp::testing::FakeCommands;
using rp::testing::fixture;
using rp::testing::TempTree;
using namespace std::chrono_literals;

namespace {

// A filesystem probe over a table of mount points; paths listed in `blocked` hang until
// released.
class FakeFilesystems final : public rp::FilesystemProbe {
  public:
    std::map<std::string, std::pair<std::uint64_t, rp::FsUsage>> table;
    std::set<std::string> blocked;
    std::atomic<int> calls{0};

    std::optional<std::uint64_t> device_of(const std::string& path) override {
        ++calls;
        wait_if_blocked(path);
        auto it = table.find(path);
        if (it == table.end()) return std::nullopt;
        return it->second.first;
    }
    std::optional<rp::FsUsage> usage_of(const std::string& path) override {
        wait_if_blocked(path);
        auto it = table.find(path);
        if (it == table.end()) return std::nullopt;
        return it->second.second;
    }
    void release() {
        std::lock_guard lock(m_);
        released_ = true;
        cv_.notify_all();
    }

  private:
    void wait_if_blocked(const std::string& path) {
        if (!blocked.count(path)) return;
        std::unique_lock lock(m_);
        cv_.wait(lock, [&] { return released_; });
    }
    std::mutex m_;
    std::condition_variable cv_;
    bool released_ = false;
};

rp::HostContext context(
    const TempTree& tree, std::shared_ptr<FakeCommands> commands = std::make_shared<FakeCommands>(),
    std::shared_ptr<rp::FilesystemProbe> fs = std::make_shared<FakeFilesystems>()) {
    rp::HostContext ctx;
    ctx.root = rp::HostRoot(tree.root());
    ctx.commands = std::move(commands);
    ctx.filesystems = std::move(fs);
    ctx.timing.cpu_resample = 1ms;
    ctx.timing.process_sample = 1ms;
    ctx.timing.network_fs_timeout = 200ms;
    return ctx;
}

std::string stat_text(std::uint64_t busy, std::uint64_t idle, int cpus) {
    std::string s =
        "cpu " + std::to_string(busy) + " 0 0 " + std::to_string(idle) + " 0 0 0 0 0 0\n";
    for (int i = 0; i < cpus; ++i)
        s += "cpu" + std::to_string(i) + " " + std::to_string(busy / cpus) + " 0 0 " +
             std::to_string(idle / cpus) + "\n";
    return s + "intr 0\n";
}

}  // namespace

// --- CPU and memory ------------------------------------------------------------------

TEST(CpuAndMemory, FirstCallSamplesTwiceLaterCallsCompareWithTheStoredReading) {
    TempTree tree;
    tree.write("/proc/stat", stat_text(200, 800, 4));
    tree.write("/proc/cpuinfo", fixture("hw/cpuinfo_dual_socket"));
    rp::metrics::LinuxMetrics metrics(context(tree));

    auto first = metrics.collect_cpu();  // both readings of this call see the same file
    ASSERT_TRUE(first);
    EXPECT_FLOAT_EQ(first->usage_percent, 0.0f);
    EXPECT_EQ(first->cores, 4u);
    EXPECT_EQ(first->model_name, "Intel(R) Xeon(R) Gold 6130 CPU @ 2.10GHz");
    EXPECT_EQ(first->sockets, 2u);
    EXPECT_EQ(first->clock_mhz, 3100u);

    tree.write("/proc/stat", stat_text(250, 850, 4));
    auto second = metrics.collect_cpu();
    ASSERT_TRUE(second);
    EXPECT_FLOAT_EQ(second->usage_percent, 50.0f);
    ASSERT_EQ(second->per_core_usage.size(), 4u);

    // More CPU lines than the stored reading: measured afresh over its own interval.
    tree.write("/proc/stat", stat_text(1000, 9000, 8));
    auto third = metrics.collect_cpu();
    ASSERT_TRUE(third);
    EXPECT_EQ(third->cores, 8u);
    EXPECT_FLOAT_EQ(third->usage_percent, 0.0f);
}

TEST(CpuAndMemory, TopologyFallbacksAndMissingSources) {
    TempTree tree;
    tree.write("/proc/stat", stat_text(10, 10, 1));
    tree.write("/sys/devices/system/cpu/cpu0/cpufreq/cpuinfo_max_freq", "3500000\n");
    rp::metrics::LinuxMetrics metrics(context(tree));
    auto cpu = metrics.collect_cpu();
    ASSERT_TRUE(cpu);
    EXPECT_EQ(cpu->model_name, "unknown");
    EXPECT_EQ(cpu->clock_mhz, 3500u);
    EXPECT_EQ(cpu->logical_processors, 1u);

    auto ram = metrics.collect_ram();
    ASSERT_FALSE(ram);
    EXPECT_EQ(ram.error().to_string(),
              "Collection failed: /proc/meminfo: No such file or directory (os error 2)");

    TempTree empty;
    rp::metrics::LinuxMetrics none(context(empty));
    EXPECT_EQ(none.collect_cpu().error().to_string(),
              "Collection failed: /proc/stat: No such file or directory (os error 2)");
}

TEST(CpuAndMemory, MemoryFigures) {
    struct Case {
        std::string meminfo;
        std::uint64_t total, used, swap_total, swap_used;
        float pct;
    } cases[] = {
        {"MemTotal: 8000000 kB\nMemAvailable: 2000000 kB\nSwapTotal: 100 kB\nSwapFree: 40 kB\n",
         8192000000, 6144000000, 102400, 61440, 75.0f},
        {"MemTotal: 1000 kB\nSwapTotal: 10 kB\nSwapFree: 20 kB\n", 1024000, 1024000, 10240, 0,
         100.0f},
        {"", 0, 0, 0, 0, 0.0f},
    };
    for (const auto& c : cases) {
        TempTree tree;
        tree.write("/proc/meminfo", c.meminfo);
        auto ram = rp::metrics::LinuxMetrics(context(tree)).collect_ram();
        ASSERT_TRUE(ram);
        EXPECT_EQ(ram->total_bytes, c.total);
        EXPECT_EQ(ram->used_bytes, c.used);
        EXPECT_EQ(ram->swap_total_bytes, c.swap_total);
        EXPECT_EQ(ram->swap_used_bytes, c.swap_used);
        EXPECT_FLOAT_EQ(ram->usage_percent, c.pct);
    }
}

// --- disks -----------------------------------------------------------------------------

TEST(Disks, ListsEachFilesystemOnce) {
    TempTree tree;
    tree.write("/proc/self/mounts",
               "/dev/sda1 / ext4 rw 0 0\n/dev/sda1 /srv/bind ext4 rw 0 0\nproc /proc proc rw 0 0\n"
               "tmpfs /run tmpfs rw 0 0\noverlay /var/lib/docker/overlay2/x/merged overlay rw 0 0\n"
               "/dev/loop0 /snap/core/1 squashfs ro 0 0\n/dev/sdb1 /data\\040disk xfs rw 0 0\n"
               "/dev/sdc1 /gone ext4 rw 0 0\n/dev/sdd1 /empty ext4 rw 0 0\n");
    auto fs = std::make_shared<FakeFilesystems>();
    fs->table["/"] = {1, {4096, 1000000, 250000}};
    fs->table["/srv/bind"] = {1, {4096, 1000000, 250000}};
    fs->table["/data disk"] = {2, {1024, 100, 100}};
    fs->table["/empty"] = {4, {4096, 0, 0}};
    auto disks =
        rp::metrics_disks::collect_disks(context(tree, std::make_shared<FakeCommands>(), fs));
    ASSERT_TRUE(disks);
    ASSERT_EQ(disks->size(), 2u);
    EXPECT_EQ((*disks)[0].mount_point, "/");
    EXPECT_EQ((*disks)[0].fs_type, "ext4");
    EXPECT_FLOAT_EQ((*disks)[0].usage_percent, 75.0f);
    EXPECT_EQ((*disks)[1].mount_point, "/data disk");
    EXPECT_EQ((*disks)[1].used_bytes, 0u);
    EXPECT_FALSE((*disks)[1].smart_healthy);

    TempTree empty;
    auto err = rp::metrics_disks::collect_disks(context(empty));
    ASSERT_FALSE(err);
    EXPECT_EQ(err.error().to_string(),
              "Collection failed: /proc/self/mounts: No such file or directory (os error 2)");
}

TEST(Disks, AHungNetworkFilesystemIsSkipped) {
    TempTree tree;
    tree.write("/proc/self/mounts", "nas:/export /mnt/nas nfs4 rw 0 0\n/dev/sda1 / ext4 rw 0 0\n");
    auto fs = std::make_shared<FakeFilesystems>();
    fs->table["/"] = {1, {4096, 100, 50}};
    fs->table["/mnt/nas"] = {9, {4096, 100, 50}};
    fs->blocked.insert("/mnt/nas");
    auto ctx = context(tree, std::make_shared<FakeCommands>(), fs);

    rmm_base::log::ScopedCapture capture;
    auto first = rp::metrics_disks::collect_disks(ctx);
    ASSERT_TRUE(first);
    ASSERT_EQ(first->size(), 1u);
    EXPECT_EQ((*first)[0].mount_point, "/");
    auto warnings = capture.with_event("telemetry.collector.disk_stat_timeout");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].field("mount_point"), "/mnt/nas");

    // While the first call is still stuck, the mount is skipped without waiting again.
    int calls_before = fs->calls;
    auto second = rp::metrics_disks::collect_disks(ctx);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->size(), 1u);
    EXPECT_TRUE(capture.has_event("telemetry.collector.disk_stat_pending"));
    EXPECT_EQ(fs->calls, calls_before + 1);  // only "/" was asked

    // Once the server answers again the mount is listed.
    fs->release();
    for (int i = 0; i < 200; ++i) {
        auto third = rp::metrics_disks::collect_disks(ctx);
        if (third && third->size() == 2) return;
        std::this_thread::sleep_for(10ms);
    }
    FAIL() << "network mount never came back";
}

// --- SMART -----------------------------------------------------------------------------

TEST(Smart, ProbesWholeDisksIncludingSleepingOnes) {
    TempTree tree;
    for (const char* dev : {"sda", "sr0", "loop0", "dm-0", "nvme0n1", "ram0", "sdb"})
        tree.mkdir(std::string("/sys/block/") + dev);
    auto commands = std::make_shared<FakeCommands>();
    commands->on("smartctl -j -A -H /dev/sda", fixture("hw/smartctl_sda_passed.json"), 0)
        .on("smartctl -j -A -H /dev/nvme0n1", fixture("hw/smartctl_nvme_failed.json"), 8)
        .on("smartctl -j -A -H /dev/sdb", fixture("hw/smartctl_nvme_failed.json"), 8);
    auto list = rp::metrics_smart::collect_smart_all(context(tree, commands));
    std::sort(list.begin(), list.end());
    // sdb is a spun-down failing disk: it is asked like the others and its verdict counts.
    EXPECT_EQ(list, (rp::metrics_smart::SmartList{
                        {"/dev/nvme0n1", false}, {"/dev/sda", true}, {"/dev/sdb", false}}));
    auto calls = commands->calls();
    EXPECT_EQ(calls.size(), 3u);
    for (const auto& env : commands->envs()) {
        EXPECT_NE(
            std::find(env.begin(), env.end(), std::pair<std::string, std::string>{"LC_ALL", "C"}),
            env.end());
        EXPECT_NE(
            std::find(env.begin(), env.end(), std::pair<std::string, std::string>{"LANG", "C"}),
            env.end());
    }
    TempTree empty;
    EXPECT_TRUE(rp::metrics_smart::collect_smart_all(context(empty)).empty());
}

// --- sensors ---------------------------------------------------------------------------

TEST(Sensors, HwmonReadingsAndFallback) {
    TempTree tree;
    tree.write("/sys/class/hwmon/hwmon0/name", "coretemp\n");
    tree.write("/sys/class/hwmon/hwmon0/temp1_input", "45999\n");
    tree.write("/sys/class/hwmon/hwmon0/temp1_label", "Package id 0\n");
    tree.write("/sys/class/hwmon/hwmon1/temp3_input", "-5500\n");
    tree.write("/sys/class/hwmon/hwmon1/fan1_input", "1200\n");
    tree.write("/sys/class/hwmon/hwmon2/name", "hot");
    tree.write("/sys/class/hwmon/hwmon2/temp1_input", "130000");
    tree.write("/sys/class/hwmon/hwmon2/temp2_input", "-200000");
    tree.write("/sys/class/hwmon/hwmon2/temp3_input", "garbage");
    auto commands = std::make_shared<FakeCommands>();
    auto list =
        rp::metrics_sensors::collect_temperatures(context(tree, commands), "/sys/class/hwmon");
    ASSERT_TRUE(list);
    std::map<std::string, std::int16_t> got(list->begin(), list->end());
    EXPECT_EQ(got, (std::map<std::string, std::int16_t>{{"coretemp:Package id 0", 45},
                                                        {"hwmon:temp3", -5},
                                                        {"hot:temp1", 127},
                                                        {"hot:temp2", -128}}));
    EXPECT_TRUE(commands->calls().empty());

    // Chips without temperature inputs: the sensors program is asked.
    TempTree bare;
    bare.write("/sys/class/hwmon/hwmon0/name", "acpitz");
    auto sensors = std::make_shared<FakeCommands>();
    sensors->on("sensors -u", fixture("hw/sensors_u_laptop"));
    auto fallback =
        rp::metrics_sensors::collect_temperatures(context(bare, sensors), "/sys/class/hwmon");
    ASSERT_TRUE(fallback);
    EXPECT_EQ(fallback->size(), 2u);

    // No hardware-monitoring directory: nothing, and no program run.
    TempTree none;
    auto unused = std::make_shared<FakeCommands>();
    unused->on("sensors -u", fixture("hw/sensors_u_laptop"));
    EXPECT_TRUE(rp::metrics_sensors::collect_temperatures(context(none, unused), "/sys/class/hwmon")
                    ->empty());
    EXPECT_TRUE(unused->calls().empty());
}

// --- battery ---------------------------------------------------------------------------

TEST(Battery, Cases) {
    struct Case {
        std::map<std::string, std::string> files;  // relative to /sys/class/power_supply
        std::optional<rp::records::BatteryMetrics> expected;
    } cases[] = {
        {{{"AC/online", "1"},
          {"BAT0/capacity", "87"},
          {"BAT0/status", "Discharging"},
          {"BAT0/energy_full", "45000000"},
          {"BAT0/energy_full_design", "50000000"}},
         rp::records::BatteryMetrics{87, false, 0, 90}},
        {{{"BAT0/capacity", "105"},
          {"BAT0/status", "Full"},
          {"BAT0/cycle_count", "12"},
          {"BAT0/charge_full", "5200000"},
          {"BAT0/charge_full_design", "4800000"}},
         rp::records::BatteryMetrics{100, true, 12, 100}},
        {{{"BAT0/capacity", "50"},
          {"BAT0/status", "Not charging"},
          {"BAT0/charge_full", "3900000"},
          {"BAT0/charge_full_design", "4800000"}},
         rp::records::BatteryMetrics{50, false, 0, 81}},
        {{{"BAT0/capacity", "50"}, {"BAT0/energy_full_design", "100"}},
         rp::records::BatteryMetrics{50, false, 0, 0}},
        {{{"BAT0/status", "Charging"}, {"BAT1/capacity", "+33"}, {"BAT1/status", "Charging"}},
         rp::records::BatteryMetrics{33, true, 0, 100}},
        {{{"AC/online", "1"}}, std::nullopt},
    };
    for (const auto& c : cases) {
        TempTree tree;
        for (const auto& [rel, content] : c.files)
            tree.write("/sys/class/power_supply/" + rel, content + "\n");
        auto b = rp::metrics_battery::collect_battery(context(tree));
        ASSERT_TRUE(b);
        EXPECT_EQ(*b, c.expected);
    }
    TempTree none;
    EXPECT_EQ(*rp::metrics_battery::collect_battery(context(none)), std::nullopt);
}

// --- network identity ---------------------------------------------------------------------

TEST(NetworkIdentity, SamplesAndRates) {
    TempTree tree;
    tree.write("/sys/class/net/lo/statistics/rx_bytes", "5");
    tree.write("/sys/class/net/eth0/statistics/rx_bytes", "1000\n");
    tree.write("/sys/class/net/eth0/statistics/tx_bytes", "2000\n");
    tree.write("/sys/class/net/eth0/operstate", "up\n");
    tree.write("/sys/class/net/eth0/address", "52:54:00:12:34:56\n");
    tree.write("/sys/class/net/eth0/speed", "1000\n");
    tree.write("/sys/class/net/eth1/statistics/rx_bytes", "x");
    tree.write("/sys/class/net/eth1/operstate", "unknown");
    tree.write("/sys/class/net/eth1/speed", "-1");
    tree.write("/sys/class/net/bonding_masters", "");
    auto commands = std::make_shared<FakeCommands>();
    commands
        ->on("ip -4 -o addr show dev eth0",
             "2: eth0    inet 10.0.0.5/24 brd 10.0.0.255 scope global eth0\n")
        .on("ip -o addr show dev eth0",
            "2: eth0    inet 10.0.0.5/24 scope global eth0\n2: eth0    inet6 fe80::1/64 scope "
            "link\n")
        .on("ip route show default",
            "default via 10.0.0.1 dev eth0 metric 100\ndefault via 10.9.0.1 dev eth01\n");
    auto ctx = context(tree, commands);
    rp::metrics_net::NetworkSlot slot;
    auto t0 = std::chrono::steady_clock::now();
    auto first = rp::metrics_net::collect_network(ctx, slot, t0);
    ASSERT_TRUE(first);
    ASSERT_EQ(first->size(), 2u);
    std::map<std::string, rp::records::NetworkMetrics> by_name;
    for (auto& m : *first) by_name[m.name] = m;
    const auto& eth0 = by_name["eth0"];
    EXPECT_EQ(eth0.rx_bytes_per_sec, 0u);
    EXPECT_TRUE(eth0.is_up);
    EXPECT_EQ(eth0.mac, "52:54:00:12:34:56");
    EXPECT_EQ(eth0.link_speed_mbps, 1000);
    EXPECT_EQ(eth0.ipv4, "10.0.0.5");
    EXPECT_EQ(eth0.subnet, "24");
    EXPECT_EQ(eth0.gateway, "10.0.0.1");
    ASSERT_EQ(eth0.addresses.size(), 1u);
    const auto& eth1 = by_name["eth1"];
    EXPECT_FALSE(eth1.is_up);
    EXPECT_FALSE(eth1.link_speed_mbps);
    EXPECT_FALSE(eth1.ipv4);
    EXPECT_EQ(eth1.subnet, "");
    EXPECT_EQ(eth1.gateway, "10.0.0.1");  // no line names eth1: chosen among all
    EXPECT_FALSE(eth1.dhcp_enabled);
    // Each interface asks for the default routes itself, after its address listing: a route
    // that changes during the step reaches the interfaces probed after the change.
    std::vector<std::string> per_iface;
    for (const auto& name : {first->at(0).name, first->at(1).name}) {
        per_iface.push_back("ip -o addr show dev " + name);
        per_iface.push_back("ip route show default");
    }
    EXPECT_EQ(commands->calls(), per_iface);

    tree.write("/sys/class/net/eth0/statistics/rx_bytes", "5001000\n");
    tree.write("/sys/class/net/eth0/statistics/tx_bytes", "400\n");  // counter went back
    auto second = rp::metrics_net::collect_network(ctx, slot, t0 + 10s);
    ASSERT_TRUE(second);
    for (const auto& m : *second)
        if (m.name == "eth0") {
            EXPECT_EQ(m.rx_bytes_per_sec, 500000u);
            EXPECT_EQ(m.tx_bytes_per_sec, 0u);
        }
    // Within a millisecond: divided by 0.001 s.
    tree.write("/sys/class/net/eth0/statistics/rx_bytes", "5001001\n");
    auto third = rp::metrics_net::collect_network(ctx, slot, t0 + 10s + 10us);
    for (const auto& m : *third)
        if (m.name == "eth0") {
            EXPECT_EQ(m.rx_bytes_per_sec, 1000u);
        }

    TempTree none;
    rp::metrics_net::NetworkSlot empty_slot;
    auto err = rp::metrics_net::collect_network(context(none), empty_slot);
    ASSERT_FALSE(err);
    EXPECT_EQ(
        err.error().to_string(),
        "Collection failed: read_dir(/sys/class/net): No such file or directory (os error 2)");
}

TEST(NetworkIdentity, DhcpSources) {
    TempTree tree;
    tree.write("/var/lib/dhcp/dhclient.eth0.leases",
               "lease {\n  interface \"eth0\";\n  option dhcp-server-identifier 10.0.0.1;\n}\n"
               "lease {\n  interface \"eth0\";\n  option dhcp-server-identifier 10.0.0.2;;\n}\n");
    tree.write("/sys/class/net/ens3/ifindex", "3\n");
    tree.write("/run/systemd/netif/leases/3", "ADDRESS=10.1.0.5\nSERVER_ADDRESS=10.1.0.1 \n");
    tree.write("/sys/class/net/ens4/ifindex", "4\n");
    tree.write("/run/systemd/netif/leases/4", "ADDRESS=10.1.0.6\n");
    tree.write("/var/lib/NetworkManager/internal-5a1f7c2e-1b3d-4e5f-8a9b-0c1d2e3f4a5b-wlp2s0.lease",
               "");
    tree.write("/var/lib/NetworkManager/internal-abc-br-lan.lease", "");
    auto ctx = context(tree);
    using rp::metrics_net::DhcpState;
    EXPECT_EQ(rp::metrics_net::dhcp_state(ctx, "eth0"), (DhcpState{true, "10.0.0.2"}));
    EXPECT_EQ(rp::metrics_net::dhcp_state(ctx, "ens3"), (DhcpState{true, "10.1.0.1"}));
    EXPECT_EQ(rp::metrics_net::dhcp_state(ctx, "ens4"), (DhcpState{true, ""}));
    EXPECT_EQ(rp::metrics_net::dhcp_state(ctx, "wlp2s0"), (DhcpState{true, ""}));
    EXPECT_EQ(rp::metrics_net::dhcp_state(ctx, "br-lan"), (DhcpState{false, ""}));
    EXPECT_EQ(rp::metrics_net::dhcp_state(ctx, "eth9"), (DhcpState{false, ""}));
}

TEST(NetworkIdentity, HostWideFactsAreCapped) {
    TempTree tree;
    std::string hosts;
    for (int i = 0; i < 1200; ++i)
        hosts += "10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250) + " h" +
                 std::to_string(i) + "\n";
    tree.write("/etc/hosts", hosts);
    std::string v4, v6;
    for (int i = 0; i < 800; ++i)
        v4 += "10." + std::to_string(i / 250) + "." + std::to_string(i % 250) + ".0/24 dev eth0\n";
    for (int i = 0; i < 400; ++i) v6 += "fd00:" + std::to_string(i) + "::/64 dev eth0 metric 256\n";
    auto commands = std::make_shared<FakeCommands>();
    commands->on("ip route show", v4)
        .on("ip -6 route show", v6)
        .on("hostname --fqdn", " web01.example.com \n");
    auto ctx = context(tree, commands);
    auto entries = rp::metrics_net::hosts_entries(ctx);
    EXPECT_EQ(entries.size(), 1000u);
    EXPECT_EQ(entries.back().hostnames[0], "h999");
    auto routes = rp::metrics_net::route_table(ctx);
    ASSERT_EQ(routes.size(), 1000u);
    EXPECT_FALSE(routes[799].metric);
    EXPECT_EQ(routes[800].metric, 256);
    EXPECT_EQ(rp::metrics_net::fqdn(ctx), "web01.example.com");
    TempTree none;
    EXPECT_EQ(rp::metrics_net::fqdn(context(none)), "");
    EXPECT_TRUE(rp::metrics_net::route_table(context(none)).empty());
}

// --- Linux extensions ---------------------------------------------------------------------

TEST(Extensions, CollectFromTreeAndPrograms) {
    TempTree tree;
    tree.write("/proc/sys/kernel/osrelease", "6.1.0-18-amd64\n");
    tree.write("/etc/os-release", fixture("live/etc_os_release"));
    tree.write("/proc/1/comm", "systemd\n");
    tree.mkdir("/sys/kernel/security/apparmor");
    tree.write("/sys/fs/cgroup/cgroup.controllers", "cpu memory\n");
    tree.write("/run/reboot-required", "");
    tree.write("/run/reboot-required.pkgs", "linux-image\n\nlinux-image\n");
    auto commands = std::make_shared<FakeCommands>();
    commands->on("systemctl --version", "systemd 252 (252.22-1~deb12u1)\n+PAM\n", 1)
        .on("aa-status --complaining", "0\n")
        .on("aa-status --enforced", "30\n")
        .on("snap list", fixture("hw/snap_list"), 1)
        .on("flatpak list --app --columns=application,name,version,branch",
            fixture("hw/flatpak_list"))
        .on("ufw status verbose", "Status: inactive\n")
        .on("firewall-cmd --get-default-zone", "\n")
        .on("nft -j list ruleset", fixture("hw/nft_ruleset.json"));
    auto x = rp::extensions::LinuxExtensionsCollector(context(tree, commands)).collect();
    ASSERT_TRUE(x);
    EXPECT_EQ(x->kernel_release, "6.1.0-18-amd64");
    EXPECT_EQ(x->os_id, "debian");
    EXPECT_EQ(x->init_system, "systemd");
    EXPECT_EQ(x->init_version, "252");
    EXPECT_EQ(x->apparmor_status, rp::records::ApparmorStatus::Enforcing);
    EXPECT_EQ(x->selinux_status, rp::records::SelinuxStatus::Absent);
    EXPECT_TRUE(x->cgroup_v2_enabled);
    EXPECT_TRUE(x->reboot_required);
    EXPECT_EQ(x->reboot_required_packages,
              (std::vector<std::string>{"linux-image", "linux-image"}));
    EXPECT_EQ(x->snap_packages.size(), 2u);
    EXPECT_EQ(x->flatpak_packages.size(), 2u);
    EXPECT_EQ(x->apt_sources_fingerprint, "e3b0c44298fc1c14");
    EXPECT_EQ(x->firewall_default_policy, "deny");
    EXPECT_EQ(x->arch, rp::extensions::machine_arch());
    EXPECT_FALSE(x->arch.empty());

    // Bare host: every probe's default.
    TempTree bare;
    auto y = rp::extensions::LinuxExtensionsCollector(context(bare)).collect();
    ASSERT_TRUE(y);
    EXPECT_EQ(y->init_system, "other");
    EXPECT_FALSE(y->init_version);
    EXPECT_EQ(y->apparmor_status, rp::records::ApparmorStatus::Absent);
    EXPECT_FALSE(y->firewall_default_policy);
    EXPECT_TRUE(y->reboot_required_packages.empty());
}

TEST(Extensions, ArchitectureIsTheMachineTheKernelNames) {
    // A 64-bit kernel running the process under its 32-bit personality names the machine
    // i686: the record carries that name, not a fixed one.
    TempTree bare;
    const pid_t child = ::fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        if (::personality(PER_LINUX32) == -1) ::_exit(2);
        auto x = rp::extensions::LinuxExtensionsCollector(context(bare)).collect();
        ::_exit(x && x->arch == "i686" ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 2) GTEST_SKIP() << "no 32-bit personality here";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(Extensions, AptSourcesFingerprint) {
    TempTree tree;
    auto ctx = context(tree);
    EXPECT_EQ(rp::extensions::hash_apt_sources(ctx), "e3b0c44298fc1c14");
    tree.write("/etc/apt/sources.list.d/b.list", "deb http://b\n");
    tree.write("/etc/apt/sources.list.d/a.list", "deb http://a\n");
    auto ab = rp::extensions::hash_apt_sources(ctx);
    EXPECT_EQ(ab.size(), 16u);
    tree.write("/etc/apt/sources.list.d/empty.sources", "");
    EXPECT_EQ(rp::extensions::hash_apt_sources(ctx), ab);  // an empty file changes nothing
    std::filesystem::rename(tree.path("/etc/apt/sources.list.d/a.list"),
                            tree.path("/etc/apt/sources.list.d/c.list"));
    EXPECT_NE(rp::extensions::hash_apt_sources(ctx), ab);  // order changed
    std::filesystem::create_directory_symlink("/nonexistent",
                                              tree.path("/etc/apt/sources.list.d/z.list"));
    std::filesystem::create_directory(tree.path("/etc/apt/sources.list.d/dir.list"));
    auto with_junk = rp::extensions::hash_apt_sources(ctx);
    std::filesystem::remove(tree.path("/etc/apt/sources.list.d/z.list"));
    EXPECT_EQ(rp::extensions::hash_apt_sources(ctx), with_junk);
}

// --- snapshot assembly ----------------------------------------------------------------

namespace {

struct Host {
    TempTree tree;
    std::shared_ptr<FakeCommands> commands = std::make_shared<FakeCommands>();
    std::shared_ptr<FakeFilesystems> fs = std::make_shared<FakeFilesystems>();

    Host() {
        tree.write("/proc/stat", stat_text(100, 900, 2));
        tree.write("/proc/meminfo", "MemTotal: 1000 kB\nMemAvailable: 500 kB\n");
        tree.write("/proc/self/mounts", "/dev/sda1 / ext4 rw 0 0\n");
        tree.write("/proc/mdstat", fixture("hw/mdstat_mixed"));
        tree.write("/sys/class/net/eth0/statistics/rx_bytes", "1");
        tree.write("/sys/block/sda/size", "1");
        tree.write("/sys/class/hwmon/hwmon0/name", "coretemp");
        tree.write("/sys/class/hwmon/hwmon0/temp1_input", "41000");
        tree.write("/etc/resolv.conf", "nameserver 10.0.0.2\nsearch lan\n");
        tree.write("/etc/hosts", "10.0.0.9 nas\n");
        fs->table["/"] = {1, {4096, 100, 25}};
        commands->on("smartctl -j -A -H /dev/sda", fixture("hw/smartctl_sda_passed.json"))
            .on("lspci -mm", fixture("hw/lspci_server"))
            .on("hostname --fqdn", "host.lan\n")
            .on("ip route show", "default via 10.0.0.1 dev eth0\n")
            .on("ip route show default", "default via 10.0.0.1 dev eth0\n");
    }
    rp::HostContext ctx() { return context(tree, commands, fs); }
};

}  // namespace

TEST(Snapshot, AssemblesEveryStep) {
    Host host;
    rp::metrics::LinuxMetrics metrics(host.ctx());
    auto s = metrics.collect_all();
    ASSERT_TRUE(s) << s.error().to_string();
    EXPECT_EQ(s->cpu.cores, 2u);
    EXPECT_FLOAT_EQ(s->memory.usage_percent, 50.0f);
    ASSERT_EQ(s->disks.size(), 1u);
    EXPECT_EQ(s->disks[0].smart_healthy, true);
    ASSERT_EQ(s->network.size(), 1u);
    EXPECT_EQ(s->network[0].gateway, "10.0.0.1");
    EXPECT_EQ(s->cpu_temperature_celsius, 41);
    EXPECT_FALSE(s->gpu_temperature_celsius);
    EXPECT_FALSE(s->battery);
    EXPECT_EQ(s->storage_controllers.size(), 8u);
    EXPECT_EQ(s->dns_servers, (std::vector<std::string>{"10.0.0.2"}));
    EXPECT_EQ(s->dns_search, (std::vector<std::string>{"lan"}));
    EXPECT_EQ(s->fqdn, "host.lan");
    EXPECT_EQ(s->hosts_entries.size(), 1u);
    EXPECT_EQ(s->routes.size(), 1u);
    ASSERT_TRUE(s->linux_extensions);
    EXPECT_EQ(s->timestamp.size(), 20u);
    EXPECT_EQ(s->timestamp.back(), 'Z');
}

TEST(Snapshot, DirectlyStartedProgramsAreBoundedToo) {
    // ip, hostname, lspci and the log sources' docker listing run with the agent's own
    // environment, yet under the runner's 15 s deadline: a hung one cannot hold the cycle.
    Host host;
    ASSERT_TRUE(rp::metrics::LinuxMetrics(host.ctx()).collect_all());
    host.commands->on("docker ps --format {{json .}}", fixture("hw/docker_ps.jsonl"));
    (void)rp::log_sources::discover_log_sources(host.ctx());
    const auto calls = host.commands->calls();
    const auto deadlines = host.commands->deadlines();
    const auto envs = host.commands->envs();
    ASSERT_EQ(calls.size(), deadlines.size());
    std::set<std::string> seen;
    for (std::size_t i = 0; i < calls.size(); ++i) {
        for (const char* program : {"ip ", "hostname ", "lspci ", "docker ps "}) {
            if (!calls[i].starts_with(program)) continue;
            seen.insert(program);
            EXPECT_EQ(deadlines[i], std::chrono::milliseconds(15'000)) << calls[i];
            EXPECT_TRUE(envs[i].empty()) << calls[i];  // no locale of its own
        }
    }
    EXPECT_EQ(seen.size(), 4u);
}

TEST(Snapshot, ReportSnapshotRunsNoExtensionProbes) {
    // The report does not carry the Linux-extensions record: its snapshot leaves the record
    // out and none of the record's programs run; every other field is collected as before.
    Host full_host;
    const auto full = rp::metrics::LinuxMetrics(full_host.ctx()).collect_all();
    ASSERT_TRUE(full) << full.error().to_string();
    Host report_host;
    const auto sources = rp::telemetry_rows::telemetry_sources(report_host.ctx(), std::nullopt, {});
    const auto report =
        sources.snapshot(rmm_common::types::telemetry::SnapshotFor::InventoryReport);
    ASSERT_TRUE(report) << report.error();

    EXPECT_TRUE(full->linux_extensions);
    EXPECT_FALSE(report->linux_extensions);
    EXPECT_EQ(report->fqdn, full->fqdn);
    EXPECT_EQ(report->routes.size(), full->routes.size());
    EXPECT_EQ(report->storage_controllers.size(), full->storage_controllers.size());

    const auto programs_of = [](const std::vector<std::string>& calls) {
        std::multiset<std::string> out;
        for (const auto& c : calls) out.insert(c.substr(0, c.find(' ')));
        return out;
    };
    const auto full_programs = programs_of(full_host.commands->calls());
    const auto report_programs = programs_of(report_host.commands->calls());
    for (const char* probe : {"ufw", "firewall-cmd", "nft", "iptables", "snap", "flatpak"}) {
        EXPECT_GE(full_programs.count(probe), 1u) << probe;
        EXPECT_EQ(report_programs.count(probe), 0u) << probe;
    }
    EXPECT_EQ(report_programs.count("ip"), full_programs.count("ip"));
    EXPECT_EQ(report_programs.count("lspci"), 1u);
}

TEST(Snapshot, FullReportSnapshotLeavesOutHostNamesAndRoutes) {
    // Only inventory reports carry the host names and routes: the snapshot of a full report
    // runs neither `hostname` nor the two route listings and leaves those fields empty; the
    // rest is what the inventory report's snapshot holds.
    using rmm_common::types::telemetry::SnapshotFor;
    Host inventory_host;
    const auto inventory =
        rp::telemetry_rows::telemetry_sources(inventory_host.ctx(), std::nullopt, {})
            .snapshot(SnapshotFor::InventoryReport);
    ASSERT_TRUE(inventory) << inventory.error();
    Host full_host;
    const auto full = rp::telemetry_rows::telemetry_sources(full_host.ctx(), std::nullopt, {})
                          .snapshot(SnapshotFor::FullReport);
    ASSERT_TRUE(full) << full.error();

    EXPECT_EQ(inventory->fqdn, "host.lan");
    EXPECT_EQ(inventory->hosts_entries.size(), 1u);
    EXPECT_EQ(inventory->routes.size(), 1u);
    EXPECT_EQ(full->fqdn, "");
    EXPECT_TRUE(full->hosts_entries.empty());
    EXPECT_TRUE(full->routes.empty());

    EXPECT_EQ(full->network.size(), inventory->network.size());
    EXPECT_EQ(full->network[0].gateway, inventory->network[0].gateway);
    EXPECT_EQ(full->disks.size(), inventory->disks.size());
    EXPECT_EQ(full->disks[0].smart_healthy, inventory->disks[0].smart_healthy);
    EXPECT_EQ(full->storage_controllers.size(), inventory->storage_controllers.size());
    EXPECT_EQ(full->dns_servers, inventory->dns_servers);
    EXPECT_EQ(full->dns_search, inventory->dns_search);

    // The calls through the command runner: the inventory snapshot's, less the three.
    auto expected = inventory_host.commands->calls();
    for (const char* dropped : {"hostname --fqdn", "ip route show", "ip -6 route show"}) {
        const auto at = std::find(expected.begin(), expected.end(), dropped);
        ASSERT_NE(at, expected.end()) << dropped;
        expected.erase(at);
    }
    EXPECT_EQ(full_host.commands->calls(), expected);
}

TEST(Snapshot, AMountPointThatIsNotUtf8KeepsTheSmartVerdictsOfEveryDisk) {
    // The mount table is taken as bytes: one mount point named in another encoding must not
    // cost every disk its health verdict.
    Host host;
    host.tree.write("/proc/self/mounts",
                    "/dev/sda1 / ext4 rw 0 0\n/dev/sdb1 /m\xE9"
                    "dia ext4 rw 0 0\n");
    auto s = rp::metrics::LinuxMetrics(host.ctx()).collect_all();
    ASSERT_TRUE(s) << s.error().to_string();
    ASSERT_FALSE(s->disks.empty());
    EXPECT_EQ(s->disks[0].mount_point, "/");
    EXPECT_EQ(s->disks[0].smart_healthy, true);
}

TEST(Snapshot, AsksSmartOnlyOfTheDevicesItsDisksLiveOn) {
    // "/" lives on sda; sdb and zram0 carry no mounted filesystem, so no verdict of theirs
    // could reach a disk and smartctl is not run for them.
    Host host;
    host.tree.write("/sys/block/sdb/size", "1");
    host.tree.write("/sys/block/zram0/size", "1");
    host.commands->on("smartctl -j -A -H /dev/sdb", fixture("hw/smartctl_sda_passed.json"))
        .on("smartctl -j -A -H /dev/zram0", fixture("hw/smartctl_sda_passed.json"));
    auto s = rp::metrics::LinuxMetrics(host.ctx()).collect_all();
    ASSERT_TRUE(s) << s.error().to_string();
    ASSERT_EQ(s->disks.size(), 1u);
    EXPECT_EQ(s->disks[0].smart_healthy, true);
    std::vector<std::string> smartctl;
    for (const auto& c : host.commands->calls())
        if (c.starts_with("smartctl")) smartctl.push_back(c);
    EXPECT_EQ(smartctl, (std::vector<std::string>{"smartctl -j -A -H /dev/sda"}));
}

TEST(Snapshot, DegradesWithoutProgramsAndOptionalFiles) {
    Host host;
    host.commands = std::make_shared<FakeCommands>();  // no program at all
    std::filesystem::remove(host.tree.path("/etc/resolv.conf"));
    std::filesystem::remove(host.tree.path("/proc/mdstat"));
    auto s = rp::metrics::LinuxMetrics(host.ctx()).collect_all();
    ASSERT_TRUE(s) << s.error().to_string();
    EXPECT_FALSE(s->disks[0].smart_healthy);
    EXPECT_TRUE(s->storage_controllers.empty());
    EXPECT_TRUE(s->dns_servers.empty());
    EXPECT_EQ(s->fqdn, "");
    EXPECT_TRUE(s->routes.empty());
    EXPECT_EQ(s->cpu_temperature_celsius, 41);
}

TEST(Snapshot, EachFatalSourceEndsTheCollection) {
    struct Case {
        const char* remove;
        const char* error;
    } cases[] = {
        {"/proc/stat", "Collection failed: /proc/stat: No such file or directory (os error 2)"},
        {"/proc/meminfo",
         "Collection failed: /proc/meminfo: No such file or directory (os error 2)"},
        {"/proc/self/mounts",
         "Collection failed: /proc/self/mounts: No such file or directory (os error 2)"},
        {"/sys/class/net",
         "Collection failed: read_dir(/sys/class/net): No such file or directory (os error 2)"},
    };
    for (const auto& c : cases) {
        Host host;
        std::filesystem::remove_all(host.tree.path(c.remove));
        auto s = rp::metrics::LinuxMetrics(host.ctx()).collect_all();
        ASSERT_FALSE(s) << c.remove;
        EXPECT_EQ(s.error().to_string(), c.error);
    }
}

// --- failed units, software, containers, log sources -------------------------------------

TEST(FailedUnits, CollectThroughTheProbe) {
    TempTree tree;
    auto ok = std::make_shared<FakeCommands>();
    ok->on("systemctl list-units --state=failed --plain --no-legend --full --no-pager",
           fixture("hw/systemctl_failed"));
    EXPECT_EQ(rp::failed_units::collect_failed_units(context(tree, ok)).size(), 2u);
    auto failing = std::make_shared<FakeCommands>();
    failing->on("systemctl list-units --state=failed --plain --no-legend --full --no-pager",
                fixture("hw/systemctl_failed"), 1);
    EXPECT_TRUE(rp::failed_units::collect_failed_units(context(tree, failing)).empty());
    EXPECT_TRUE(rp::failed_units::collect_failed_units(context(tree)).empty());
}

TEST(Software, SourcesInOrder) {
    TempTree tree;
    auto commands = std::make_shared<FakeCommands>();
    auto dpkg = rp::software::dpkg_command();
    commands->on(dpkg.display(), "ii \tcurl\t7.88.1-10\tamd64\t450\n", 1)
        .on("snap list", fixture("hw/snap_list"))
        .on("flatpak list --app --columns=application,name,version,branch",
            fixture("hw/flatpak_list"));
    auto list = rp::software::LinuxSoftware(context(tree, commands)).list_installed();
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 5u);
    EXPECT_EQ((*list)[0].name, "curl");
    EXPECT_EQ((*list)[1].name, "snap:core20");
    EXPECT_EQ((*list)[1].publisher, "latest/stable");
    EXPECT_EQ((*list)[3].name, "flatpak:org.mozilla.firefox");
    EXPECT_EQ(commands->calls().size(), 4u);
}

TEST(Containers, RuntimeChoiceAndUsageMatching) {
    TempTree bins;
    bins.write("/a/podman", "");
    bins.write("/b/docker", "");
    const std::string both = bins.path("/a").string() + ":" + bins.path("/b").string();
    EXPECT_TRUE(rp::containers::binary_on_path("docker", both));
    EXPECT_FALSE(rp::containers::binary_on_path("docker", bins.path("/a").string()));
    // PATH unset or not UTF-8: the default search path.
    EXPECT_TRUE(rp::containers::binary_on_path("sh", std::nullopt));
    EXPECT_TRUE(rp::containers::binary_on_path("sh", "\xff:" + both));

    TempTree tree;
    auto commands = std::make_shared<FakeCommands>();
    commands->on("docker ps --no-trunc --format {{json .}}", fixture("hw/docker_ps.jsonl"))
        .on("docker stats --no-stream --format {{json .}}", fixture("hw/docker_stats.jsonl"));
    auto with_path = context(tree, commands);
    with_path.search_path = both;  // the agent's PATH, as the wiring hands it in
    auto snap = rp::containers::collect_containers(with_path);
    EXPECT_EQ(snap.runtime, "docker");
    EXPECT_TRUE(snap.stats_available);
    ASSERT_EQ(snap.items.size(), 3u);
    EXPECT_FLOAT_EQ(snap.items[0].cpu_pct, 12.5f);  // short id matched by prefix
    EXPECT_EQ(snap.items[0].mem_bytes, 1572864u);
    EXPECT_EQ(snap.items[1].mem_bytes, 0u);

    auto podman_only = std::make_shared<FakeCommands>();
    podman_only->on("podman ps --no-trunc --format {{json .}}",
                    "{\"ID\":\"p1\",\"Names\":\"x\"}\n");
    auto p =
        rp::containers::collect_containers(context(tree, podman_only), bins.path("/a").string());
    EXPECT_EQ(p.runtime, "podman");
    EXPECT_EQ(p.items.size(), 1u);
    EXPECT_FALSE(p.stats_available);

    auto nothing = std::make_shared<FakeCommands>();
    auto n =
        rp::containers::collect_containers(context(tree, nothing), tree.path("/none").string());
    EXPECT_EQ(n.runtime, "");
    EXPECT_TRUE(n.items.empty());
    EXPECT_TRUE(nothing->calls().empty());

    auto failing_ps = std::make_shared<FakeCommands>();
    failing_ps->on("docker ps --no-trunc --format {{json .}}", fixture("hw/docker_ps.jsonl"), 1);
    auto f = rp::containers::collect_containers(context(tree, failing_ps), both);
    EXPECT_EQ(f.runtime, "docker");
    EXPECT_TRUE(f.items.empty());
    EXPECT_EQ(failing_ps->calls().size(), 1u);  // the usage listing is not run
}

TEST(LogSources, DiscoverFilesAndContainers) {
    TempTree tree;
    tree.write("/var/log/syslog", "12345");
    tree.write("/var/log/auth.log", "1");
    tree.mkdir("/var/log/kern.log");
    std::filesystem::create_directories(tree.path("/var/log/nginx"));
    std::filesystem::create_symlink("/nonexistent", tree.path("/var/log/nginx/error.log"));
    std::filesystem::create_symlink(tree.path("/var/log/syslog"), tree.path("/var/log/dpkg.log"));
    auto commands = std::make_shared<FakeCommands>();
    commands->on("docker ps --format {{json .}}", fixture("hw/docker_ps.jsonl"));
    auto list = rp::log_sources::discover_log_sources(context(tree, commands));
    ASSERT_EQ(list.size(), 6u);
    EXPECT_EQ(list[0].id, "syslog");
    EXPECT_EQ(list[0].size_bytes, 5u);
    EXPECT_TRUE(list[0].mtime);
    EXPECT_EQ(list[1].id, "auth");
    EXPECT_EQ(list[2].id, "dpkg");
    EXPECT_EQ(list[2].size_bytes, 5u);
    EXPECT_EQ(list[3].kind, "docker");
    EXPECT_EQ(list[3].label, "web");
    EXPECT_FALSE(list[4].image);
    nlohmann::json j;
    to_json(j, list[4]);
    EXPECT_EQ(j.dump(),
              R"({"id":"ffee001122","kind":"docker","label":"ffee001122","present":true})");
    EXPECT_EQ(rp::log_sources::discover_log_sources(context(tree)).size(), 3u);
}

// --- sockets and processes over a fixture /proc ----------------------------------------

TEST(Sockets, CapOwnersAndOrder) {
    TempTree tree;
    const std::string header =
        "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
        "timeout inode\n";
    auto row = [](int i, const std::string& local, const std::string& st, int uid,
                  std::uint64_t inode) {
        return "  " + std::to_string(i) + ": " + local + " 00000000:0000 " + st +
               " 00000000:00000000 00:00000000 00000000  " + std::to_string(uid) + " 0 " +
               std::to_string(inode) + " 1 0\n";
    };
    tree.write("/proc/net/tcp", header + row(0, "0100007F:0016", "0A", 0, 111) +
                                    row(1, "0100007F:0050", "01", 33, 0));
    tree.write("/proc/net/tcp6",
               header + row(0, "00000000000000000000000001000000:1F90", "0A", 1000, 222));
    tree.write("/proc/net/udp", header + row(0, "00000000:0044", "07", 0, 333));
    tree.mkdir("/proc/4242/fd");
    std::filesystem::create_symlink("socket:[111]", tree.path("/proc/4242/fd/3"));
    std::filesystem::create_symlink("socket:[222]", tree.path("/proc/4242/fd/4"));
    std::filesystem::create_symlink("/dev/null", tree.path("/proc/4242/fd/0"));
    tree.write("/proc/4242/comm", "sshd\n");
    tree.mkdir("/proc/4343/fd");
    std::filesystem::create_symlink("socket:[111]", tree.path("/proc/4343/fd/7"));
    std::filesystem::create_symlink("socket:[333]", tree.path("/proc/4343/fd/8"));
    tree.mkdir("/proc/self");

    auto snap = rp::network::LinuxNetwork(context(tree)).collect_all(5000);
    ASSERT_TRUE(snap);
    EXPECT_EQ(snap->total, 4u);
    EXPECT_FALSE(snap->truncated);
    ASSERT_EQ(snap->items.size(), 4u);
    const auto& ssh = snap->items[0];
    EXPECT_EQ(ssh.proto, "tcp");
    EXPECT_EQ(ssh.local_addr, "127.0.0.1");
    EXPECT_EQ(ssh.local_port, 22);
    EXPECT_EQ(ssh.state, "LISTEN");
    EXPECT_EQ(ssh.pid + 0, ssh.pid);  // owner is one of the two sharers
    EXPECT_TRUE(ssh.pid == 4242u || ssh.pid == 4343u);
    EXPECT_EQ(snap->items[1].pid, 0u);  // inode 0
    EXPECT_EQ(snap->items[1].process, "");
    EXPECT_EQ(snap->items[1].uid, 33u);
    EXPECT_EQ(snap->items[2].proto, "tcp6");
    EXPECT_EQ(snap->items[2].local_addr, "::1");
    EXPECT_EQ(snap->items[2].pid, 4242u);
    EXPECT_EQ(snap->items[2].process, "sshd");
    EXPECT_EQ(snap->items[3].state, "");
    EXPECT_EQ(snap->items[3].pid, 4343u);
    EXPECT_EQ(snap->items[3].process, "");  // comm unreadable

    std::string many = header;
    for (int i = 0; i < 6000; ++i) many += row(i, "0100007F:0016", "01", 0, 0);
    tree.write("/proc/net/tcp", many);
    rmm_base::log::ScopedCapture capture;
    auto capped = rp::network::LinuxNetwork(context(tree)).collect_all(5000);
    ASSERT_TRUE(capped);
    EXPECT_EQ(capped->items.size(), 5000u);
    EXPECT_EQ(capped->total, 6002u);
    EXPECT_TRUE(capped->truncated);
    auto warnings = capture.with_event("telemetry.network.truncated");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].field("dropped"), "1002");
    EXPECT_EQ(warnings[0].message, "network snapshot exceeded cap; truncating");
    capture.clear();
    auto exact = rp::network::LinuxNetwork(context(tree)).collect_all(6002);
    EXPECT_FALSE(exact->truncated);
    EXPECT_FALSE(capture.has_event("telemetry.network.truncated"));

    // A process directory is named by an unsigned decimal number, a leading "+" allowed as
    // in every other number the collectors read.
    TempTree plus;
    plus.write("/proc/net/udp", header + row(0, "00000000:0044", "07", 0, 444));
    plus.mkdir("/proc/+77/fd");
    std::filesystem::create_symlink("socket:[444]", plus.path("/proc/+77/fd/5"));
    plus.write("/proc/+77/comm",
               "dh\xFF"
               "client\n");  // a name in another encoding is still a name
    auto signed_dir = rp::network::LinuxNetwork(context(plus)).collect_all(5000);
    ASSERT_TRUE(signed_dir);
    ASSERT_EQ(signed_dir->items.size(), 1u);
    EXPECT_EQ(signed_dir->items[0].pid, 77u);
    EXPECT_EQ(signed_dir->items[0].process,
              "dh\xEF\xBF\xBD"
              "client");
}

TEST(Processes, TopByResidentMemory) {
    TempTree tree;
    tree.write("/proc/stat", "cpu 100 0 0 900 0 0 0 0 0 0\n");
    tree.write("/proc/meminfo", "MemTotal: 2000000 kB\n");
    auto proc = [&](int pid, const std::string& name, std::uint64_t rss_kb, std::uint32_t uid) {
        std::string p = "/proc/" + std::to_string(pid);
        tree.write(p + "/stat", std::to_string(pid) + " (" + name +
                                    ") S 1 1 1 0 -1 0 0 0 0 0 10 5 0 0 20 0 1 0");
        tree.write(p + "/status", "VmRSS:\t" + std::to_string(rss_kb) + " kB\nUid:\t" +
                                      std::to_string(uid) + "\t0\t0\t0\n");
    };
    proc(10, "small", 300000, 0);
    proc(11, "big a", 500000, 4000000000u);
    proc(12,
         "big\xFF"
         "b",
         500000, 0);
    tree.write("/proc/13/status", "VmRSS: 1 kB\n");  // no stat: left out
    tree.mkdir("/proc/sys");
    auto top = rp::processes::LinuxProcesses(context(tree)).collect_top(2);
    ASSERT_TRUE(top);
    ASSERT_EQ(top->size(), 2u);
    std::set<std::uint32_t> pids{(*top)[0].pid, (*top)[1].pid};
    EXPECT_EQ(pids, (std::set<std::uint32_t>{11, 12}));
    for (const auto& p : *top) {
        EXPECT_EQ(p.ram_bytes, 512000000u);
        EXPECT_FLOAT_EQ(p.ram_pct, 25.0f);
        EXPECT_FLOAT_EQ(p.cpu_pct, 0.0f);
        if (p.pid == 11) {
            EXPECT_EQ(p.user, "4000000000");
        }
        if (p.pid == 12) {
            EXPECT_EQ(p.user, "root");
            EXPECT_EQ(p.name,
                      "big\xEF\xBF\xBD"
                      "b");
        }
    }
    EXPECT_EQ(rp::processes::LinuxProcesses(context(tree)).collect_top(50)->size(), 3u);
    // A "+" before the digits still names a process, as in every other number read here.
    tree.write("/proc/+14/stat", "14 (plus) S 1 1 1 0 -1 0 0 0 0 0 10 5 0 0 20 0 1 0");
    auto all = rp::processes::LinuxProcesses(context(tree)).collect_top(50);
    ASSERT_TRUE(all);
    ASSERT_EQ(all->size(), 4u);
    EXPECT_EQ(all->back().pid, 14u);
    EXPECT_EQ(all->back().name, "plus");

    TempTree empty;
    empty.mkdir("/proc/sys");
    EXPECT_EQ(rp::processes::LinuxProcesses(context(empty)).collect_top(5).error().to_string(),
              "Collection failed: no pids in /proc");
}
