// Hardware inventory, packages, kernel modules and the unit listing on a fixture host tree
// with canned program outputs.
#include <rmm_base/log.hpp>

#include "rmm_platform_linux/cmd_util.hpp"
#include "rmm_platform_linux/inventory.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>

namespace np = rmm_platform_linux::inventory;
namespace cu = rmm_platform_linux::cmd_util;
using rmm_platform_linux::HostContext;

namespace {

// Canned outputs keyed by the command's display text; unknown programs cannot be started.
class CannedSource final : public cu::CommandSource {
  public:
    std::map<std::string, cu::BoundedOutput> outputs;
    std::vector<std::string> ran;
    std::vector<std::chrono::milliseconds> deadlines;

    void set(const std::string& display, std::string out, int code = 0) {
        cu::BoundedOutput o;
        o.stdout_bytes = std::move(out);
        o.status.code = code;
        outputs[display] = std::move(o);
    }

    tl::expected<cu::BoundedOutput, cu::RmmError> run(const cu::Command& command, std::size_t,
                                                      std::size_t,
                                                      std::chrono::milliseconds deadline) override {
        std::lock_guard lk(mu_);
        ran.push_back(command.display());
        deadlines.push_back(deadline);
        auto it = outputs.find(command.display());
        if (it == outputs.end()) {
            return tl::unexpected(cu::RmmError::command_failed(
                command.program, "No such file or directory (os error 2)"));
        }
        return it->second;
    }

  private:
    std::mutex mu_;
};

struct HostTree {
    std::filesystem::path root;
    HostTree() {
        char tmpl[] = "/tmp/vas-inventory-XXXXXX";
        root = ::mkdtemp(tmpl);
    }
    ~HostTree() {
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    }
    void write(const std::string& rel, const std::string& text) const {
        const auto p = root / rel;
        std::filesystem::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << text;
    }
};

// A host context over `root` (empty: the real root) running programs through `commands`
// (null: real children).
HostContext host_of(const std::filesystem::path& root, std::shared_ptr<cu::CommandSource> commands,
                    std::chrono::milliseconds probe_deadline = std::chrono::milliseconds(15'000)) {
    HostContext host;
    host.root = rmm_platform_linux::HostRoot(root);
    host.commands = std::move(commands);
    host.timing.probe_deadline = probe_deadline;
    return host;
}

const char* kCpuinfoNoCores =
    "processor\t: 0\nvendor_id\t: GenuineIntel\nmodel name\t: QEMU Virtual CPU: version 2.5+\n\n"
    "processor\t: 1\nmodel name\t: other\n\nprocessor\t: 2\n\n";

const char* kSmartNvme = R"({"smartctl":{"exit_status":0},"smart_status":{"passed":true},
  "power_on_time":{"hours":1234},"nvme_smart_health_information_log":{"percentage_used":120}})";
const char* kSmartAta = R"({"smart_status":{"passed":false},"power_on_time":{"hours":-4},
  "ata_smart_attributes":{"table":[
    {"id":9,"name":"Power_On_Hours","value":99,"raw":{"value":5}},
    {"id":177,"name":"wear_leveling_count","value":97,"raw":{"value":12}},
    {"id":5,"name":"Reallocated_Sector_Ct","value":100,"raw":{"value":4294967298}}]}})";
const char* kSmartVirtual = R"({"smartctl":{"exit_status":4},"device":{"name":"/dev/vda"}})";

}  // namespace

TEST(HardwareParsers, CpuinfoMeminfoAndDates) {
    EXPECT_EQ(np::parse_cpuinfo(kCpuinfoNoCores), (np::CpuSummary{"QEMU Virtual CPU", 3, 3}));
    EXPECT_EQ(np::parse_cpuinfo("processor : 0\ncpu cores : +2\nprocessor : 1\r\n").cores, 2u);
    EXPECT_EQ(np::parse_cpuinfo("processor : 0\ncpu cores : two\n").cores, 1u);
    EXPECT_EQ(np::parse_cpuinfo(""), (np::CpuSummary{"", 0, 0}));

    EXPECT_EQ(np::parse_mem_total("MemFree: 1 kB\nMemTotal:       16318464 kB\n"),
              16318464ULL * 1024);
    EXPECT_EQ(np::parse_mem_total("MemTotal: 18446744073709551615 kB\n"), UINT64_MAX);
    EXPECT_EQ(np::parse_mem_total("MemTotal: lots\n"), 0u);

    struct DateCase {
        const char* in;
        const char* want;
    };
    for (const auto& c : std::vector<DateCase>{{"03/07/2023", "2023-03-07"},
                                               {"3/7/2023", "2023-03-07"},
                                               {"12/01/2019", "2019-12-01"},
                                               {"2023-03-07", ""},
                                               {"1/2", ""},
                                               {"", ""}}) {
        EXPECT_EQ(np::bios_date_ymd(c.in), c.want) << c.in;
    }
    for (const auto& c : std::vector<DateCase>{
             {"tune2fs 1.47.0 (5-Feb-2023)\nFilesystem created:       Tue Mar  7 10:11:12 2023\n",
              "2023-03-07"},
             {"Filesystem created: Thu Feb 29 00:00:00 2024\n", "2024-02-29"},
             {"Filesystem created: Fri Feb 29 00:00:00 2023\n", ""},  // not a calendar date
             {"Filesystem created: Tue mar 7 10:11:12 2023\n", ""},   // month case
             {"Filesystem created: Tue Mar 7 2023\n", ""},            // four words
             {"tune2fs: Bad magic number in super-block\n", ""}}) {
        EXPECT_EQ(np::tune2fs_created_date(c.in), c.want) << c.in;
    }
}

TEST(HardwareParsers, SmartctlSamples) {
    auto nvme = np::parse_smartctl(kSmartNvme, "/dev/nvme0n1", "NVMe");
    ASSERT_TRUE(nvme);
    EXPECT_EQ(nvme->health, "OK");
    EXPECT_EQ(nvme->power_on_hours, 1234u);
    EXPECT_EQ(nvme->wear_percent, 100u);

    auto ata = np::parse_smartctl(kSmartAta, "/dev/sda", "SSD");
    ASSERT_TRUE(ata);
    EXPECT_EQ(ata->health, "FAIL");
    EXPECT_EQ(ata->power_on_hours, 0u);
    EXPECT_EQ(ata->wear_percent, 3u);
    EXPECT_EQ(ata->reallocated_sectors, 2u);  // low 32 bits

    auto virt = np::parse_smartctl(kSmartVirtual, "/dev/vda", "HDD");
    ASSERT_TRUE(virt);
    EXPECT_EQ(virt->health, "UNKNOWN");
    EXPECT_EQ(virt->power_on_hours, 0u);
    EXPECT_EQ(virt->wear_percent, 0u);
    EXPECT_EQ(virt->reallocated_sectors, 0u);

    EXPECT_FALSE(np::parse_smartctl("", "/dev/sdb", "HDD"));
}

TEST(HardwareInventory, FixtureHost) {
    HostTree t;
    t.write("proc/cpuinfo", kCpuinfoNoCores);
    t.write("proc/meminfo", "MemTotal: 2048 kB\n");
    t.write("proc/sys/kernel/osrelease", "6.1.0-13-amd64\n");
    t.write("etc/os-release",
            "ID=debian\nVERSION_ID=\"12\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n");
    t.write("sys/class/dmi/id/board_name", "  B450M \n");
    t.write("sys/class/dmi/id/bios_version", "F5\n");
    t.write("sys/class/dmi/id/bios_date", "4/9/2021\n");
    t.write("sys/class/net/lo/address", "00:00:00:00:00:00\n");
    t.write("sys/class/net/eth0/address", "52:54:00:12:34:56\n");
    t.write("sys/class/net/tun0/address", "00:00:00:00:00:00\n");
    t.write("sys/class/net/wg0/address", "\n");
    for (const char* dev : {"sda", "nvme0n1", "vda", "loop0", "ram0", "dm-0", "sr0"}) {
        t.write(std::string("sys/block/") + dev + "/queue/rotational",
                std::string(dev) == "vda" ? "1\n" : "0\n");
    }
    auto src = std::make_shared<CannedSource>();
    src->set("findmnt -no SOURCE /", "/dev/sda1\n");
    src->set("tune2fs -l /dev/sda1", "Filesystem created:       Tue Mar  7 10:11:12 2023\n");
    src->set("smartctl -j -A -H -i /dev/sda", kSmartAta, 64);  // exit status is not looked at
    src->set("smartctl -j -A -H -i /dev/nvme0n1", kSmartNvme);
    src->set("smartctl -j -A -H -i /dev/vda", kSmartVirtual, 4);
    for (const char* dev : {"loop0", "ram0", "dm-0", "sr0"}) {
        src->set(std::string("smartctl -j -A -H -i /dev/") + dev, kSmartVirtual);
    }

    const auto host = host_of(t.root, src);
    const auto hw = np::collect_hardware_info(host);
    EXPECT_EQ(hw.cpu_model, "QEMU Virtual CPU");
    EXPECT_EQ(hw.cpu_cores, 3u);
    EXPECT_EQ(hw.cpu_threads, 3u);
    EXPECT_EQ(hw.memory_total_bytes, 2048u * 1024);
    EXPECT_EQ(hw.kernel_version, "6.1.0-13-amd64");
    EXPECT_EQ(hw.os_id, "debian");
    EXPECT_EQ(hw.os_version, "12");
    EXPECT_EQ(hw.os_name, "Debian GNU/Linux 12 (bookworm)");
    EXPECT_EQ(hw.board_name, "B450M");
    EXPECT_EQ(hw.bios_version, "F5");
    EXPECT_EQ(hw.bios_date, "2021-04-09");
    EXPECT_EQ(hw.network_interfaces, std::vector<std::string>{"52:54:00:12:34:56"});
    EXPECT_EQ(hw.os_install_date, "2023-03-07");
    std::map<std::string, std::string> media;
    for (const auto& d : hw.disks) media[d.device] = d.media_type;
    EXPECT_EQ(media, (std::map<std::string, std::string>{
                         {"/dev/nvme0n1", "NVMe"}, {"/dev/sda", "SSD"}, {"/dev/vda", "HDD"}}));
    for (const auto& ran : src->ran) {
        EXPECT_EQ(ran.find("loop"), std::string::npos) << ran;
        EXPECT_EQ(ran.find("/dev/sr0"), std::string::npos) << ran;
    }

    // Without smartctl (and findmnt) there are no disks and no install date.
    auto bare = std::make_shared<CannedSource>();
    const auto hw2 = np::collect_hardware_info(host_of(t.root, bare));
    EXPECT_TRUE(hw2.disks.empty());
    EXPECT_TRUE(hw2.os_install_date.empty());
}

TEST(HardwareInventory, ProbeDeadlineKillsTheChildGroup) {
    // The real runner: a probe that outlives its deadline yields nothing and leaves no
    // child behind. The 10 s deadline leaves the shell ample time to start and write the pid;
    // the child sleeps far longer, so only the deadline ends the probe well before it.
    HostTree t;
    const auto pidfile = t.root / "pid";
    const auto host = host_of({}, nullptr, std::chrono::seconds(10));
    cu::Command cmd("sh",
                    {"-c", "sleep 600 & echo $! > " + pidfile.string() + "; echo partial; wait"});
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(np::probe_stdout(host, cmd), "");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(120));
    std::ifstream in(pidfile);
    int pid = 0;
    in >> pid;
    ASSERT_GT(pid, 0);
    bool gone = false;
    for (int i = 0; i < 3000 && !gone; ++i) {
        gone = ::kill(pid, 0) != 0;
        if (!gone) ::usleep(10'000);
    }
    EXPECT_TRUE(gone);
}

TEST(InventoryLists, SoftwareFromDpkgThenRpm) {
    std::vector<rmm_protocol::SoftwareEntry> rows;
    np::append_dpkg_rows(
        "bash\t5.2.15-2+b2\tMaintainer <m@x>\t7000\n"
        "two\t1.0\n"
        "\t1.0\tskip\t1\n"
        "neg\t1\tp\t-5\n"
        "big\t1\tp\t18446744073709551615\r\n"
        "plus\t1\tp\t+2\n",
        rows, 1500);
    ASSERT_EQ(rows.size(), 5u);
    EXPECT_EQ(rows[0].size_bytes, 7000u * 1024);
    EXPECT_EQ(rows[0].publisher, "Maintainer <m@x>");
    EXPECT_EQ(rows[1].publisher, "");
    EXPECT_EQ(rows[1].size_bytes, 0u);
    EXPECT_EQ(rows[2].size_bytes, 0u);
    EXPECT_EQ(rows[3].size_bytes, UINT64_MAX);
    EXPECT_EQ(rows[4].size_bytes, 2048u);

    const std::string dpkg_key =
        "dpkg-query -W -f=${Package}\t${Version}\t${Maintainer}\t${Installed-Size}\n";
    const std::string rpm_key =
        "rpm -qa --qf %{NAME}\t%{EPOCHNUM}\t%{VERSION}-%{RELEASE}\t%{ARCH}\t%{SIZE}\n";
    auto src = std::make_shared<CannedSource>();
    src->set(dpkg_key, "a\t1\tm\t1\n");
    src->set(rpm_key, "kernel\t0\t6.1-1\tx86_64\t100\nz\t2\t1.0-3\tnoarch\t5\n");
    auto both = np::collect_installed_software(host_of({}, src), std::chrono::milliseconds(10'000));
    ASSERT_EQ(both.size(), 3u);
    EXPECT_EQ(both[0].name, "a");
    EXPECT_EQ(both[1].version, "0:6.1-1");
    EXPECT_EQ(both[2].version, "2:1.0-3");
    EXPECT_EQ(both[2].size_bytes, 5u);
    EXPECT_EQ(both[2].publisher, "");
    EXPECT_EQ(src->deadlines.front(), std::chrono::milliseconds(10'000));

    // 1500 dpkg packages: rpm never runs.
    std::string many;
    for (int i = 0; i < 1600; ++i) many += "p" + std::to_string(i) + "\t1\n";
    auto full = std::make_shared<CannedSource>();
    full->set(dpkg_key, many);
    full->set(rpm_key, "r\t0\t1-1\tx\t1\n");
    auto capped =
        np::collect_installed_software(host_of({}, full), std::chrono::milliseconds(10'000));
    EXPECT_EQ(capped.size(), 1500u);
    EXPECT_EQ(full->ran.size(), 1u);

    // dpkg failing: rpm alone.
    auto only_rpm = std::make_shared<CannedSource>();
    only_rpm->set(dpkg_key, "ignored\t1\n", 2);
    only_rpm->set(rpm_key, "r\t0\t1-1\tx\t1\n");
    rmm_base::log::ScopedCapture cap;
    auto rpm_rows =
        np::collect_installed_software(host_of({}, only_rpm), std::chrono::milliseconds(10'000));
    ASSERT_EQ(rpm_rows.size(), 1u);
    EXPECT_TRUE(cap.has_event("inventory.dpkg_query.nonzero"));
}

TEST(InventoryLists, DriversFromProcModules) {
    std::string text = "\n   \n";
    for (int i = 0; i < 300; ++i) text += "mod" + std::to_string(i) + " 16384 0 - Live 0x0\r\n";
    const auto drivers = np::parse_proc_modules(text);
    ASSERT_EQ(drivers.size(), 256u);
    EXPECT_EQ(drivers.front().name, "mod0");
    EXPECT_EQ(drivers.back().name, "mod255");
    EXPECT_EQ(drivers.front().version, "");

    HostTree t;
    rmm_base::log::ScopedCapture cap;
    EXPECT_TRUE(np::collect_drivers(host_of(t.root, nullptr)).empty());
    EXPECT_TRUE(cap.has_event("inventory.proc_modules.read_err"));
    t.write("proc/modules", "ext4 1 2 - Live 0x0\n");
    EXPECT_EQ(np::collect_drivers(host_of(t.root, nullptr)).size(), 1u);
}

TEST(HardwareInventory, SmokeOnThisHost) {
    const auto hw = np::collect_hardware_info(HostContext{});
    EXPECT_GT(hw.cpu_threads, 0u);
    EXPECT_GT(hw.memory_total_bytes, 0u);
    EXPECT_FALSE(hw.kernel_version.empty());
}
