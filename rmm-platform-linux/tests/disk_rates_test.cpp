#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "rmm_base/time_source.hpp"
#include "rmm_platform_linux/disk_rates.hpp"
#include "test_support.hpp"

namespace tel = rmm_platform_linux::disk_rates;
using namespace std::chrono_literals;

namespace {

// One /proc/diskstats line: sectors read is the 6th column, sectors written the 10th.
std::string line(const std::string& name, int minor, std::uint64_t rd, std::uint64_t wr) {
    const int major = name.rfind("loop", 0) == 0 ? 7 : (name.rfind("dm-", 0) == 0 ? 253 : 8);
    return "   " + std::to_string(major) + "       " + std::to_string(minor) + " " + name +
           " 10 0 " + std::to_string(rd) + " 5 20 0 " + std::to_string(wr) + " 7 0 12 12 0 0 0 0\n";
}

}  // namespace

TEST(TelemetryDiskRates, TableOfReadings) {
    const auto t0 = std::chrono::steady_clock::time_point{} + 1000s;
    struct Step {
        const char* what;
        std::string text;
        std::chrono::seconds at;
        std::uint64_t want_read, want_write;
    };
    const Step steps[] = {
        {"first reading", line("sda", 0, 1000, 1000) + line("sda1", 1, 900, 900), 0s, 0, 0},
        {"60 s later: 120000 read, 60000 written; the partition ignored",
         line("sda", 0, 121000, 61000) + line("sda1", 1, 999999, 999999), 60s, 1024000, 512000},
        {"a new disk adds nothing yet",
         line("sda", 0, 121000, 61000) + line("sdb", 16, 500000, 500000), 120s, 0, 0},
        {"the new disk counts from the next reading",
         line("sda", 0, 121000, 61000) + line("sdb", 16, 506000, 500000), 180s, 51200, 0},
        {"same instant: zero, sample replaced",
         line("sda", 0, 999999, 61000) + line("sdb", 16, 506000, 500000), 180s, 0, 0},
        {"counter went backwards: no increase",
         line("sda", 0, 10, 61600) + line("sdb", 16, 506000, 500000), 240s, 0, 5120},
        {"loop and device-mapper devices never count",
         line("sda", 0, 10, 61600) + line("sdb", 16, 506000, 500000) + line("loop0", 0, 1, 1) +
             line("dm-0", 0, 1, 1),
         300s, 0, 0},
        {"",
         line("sda", 0, 10, 61600) + line("loop0", 0, 60000001, 1) + line("dm-0", 0, 60000001, 1),
         360s, 0, 0},
    };
    tel::DiskIoSample sample;
    for (const auto& s : steps) {
        const auto [rd, wr] = tel::sample_disk_io_from(sample, s.text, t0 + s.at);
        EXPECT_EQ(rd, s.want_read) << s.what;
        EXPECT_EQ(wr, s.want_write) << s.what;
    }
}

TEST(TelemetryDiskRates, UnreadableFileKeepsThePreviousReading) {
    const auto dir =
        std::filesystem::temp_directory_path() / ("tele-disk-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir / "proc");
    const rmm_platform_linux::HostRoot root(dir);
    tel::DiskIoSample sample;
    EXPECT_EQ(tel::sample_disk_io_bps(sample, root),
              (std::pair<std::uint64_t, std::uint64_t>{0, 0}));
    EXPECT_FALSE(sample.previous.has_value());
    std::ofstream(dir / "proc/diskstats") << line("sda", 0, 100, 100);
    EXPECT_EQ(tel::sample_disk_io_bps(sample, root),
              (std::pair<std::uint64_t, std::uint64_t>{0, 0}));
    ASSERT_TRUE(sample.previous.has_value());
    const auto first = sample.previous->taken_at;
    std::filesystem::remove(dir / "proc/diskstats");
    EXPECT_EQ(tel::sample_disk_io_bps(sample, root),
              (std::pair<std::uint64_t, std::uint64_t>{0, 0}));
    ASSERT_TRUE(sample.previous.has_value());
    EXPECT_EQ(sample.previous->taken_at, first);
    EXPECT_EQ(sample.previous->sectors.at("sda"),
              (std::pair<std::uint64_t, std::uint64_t>{100, 100}));
    std::filesystem::remove_all(dir);
}

// Software RAID, eMMC and Xen hosts: md arrays, mmcblk devices and xvd devices with their
// partitions take part in the rates; sd partitions, device-mapper and loop devices do not.
TEST(TelemetryDiskRates, RaidEmmcAndXenDevicesCount) {
    rmm_platform_linux::testing::TempTree tree;
    std::filesystem::create_directories(tree.root() / "proc");
    const rmm_platform_linux::HostRoot root(tree.root());
    rmm_base::ManualClock clock;
    auto put = [&](const char* name) {
        std::ofstream(tree.root() / "proc/diskstats")
            << rmm_platform_linux::testing::fixture(std::string("diskstats/") + name);
    };
    tel::DiskIoSample sample;
    put("raid_emmc_xen_t0");
    EXPECT_EQ(tel::sample_disk_io_bps(sample, root, &clock),
              (std::pair<std::uint64_t, std::uint64_t>{0, 0}));
    ASSERT_TRUE(sample.previous.has_value());
    std::vector<std::string> names;
    for (const auto& [name, counters] : sample.previous->sectors) names.push_back(name);
    EXPECT_EQ(names, (std::vector<std::string>{"md127", "mmcblk0", "mmcblk0p1", "sda", "sdb",
                                               "xvda", "xvda1"}));
    clock.advance(60s);
    put("raid_emmc_xen_t1");
    // Sectors read: sda 1000 + sdb 1000 + md127 2000 + mmcblk0 300 + mmcblk0p1 300 + xvda 50
    // + xvda1 50 = 4700; written twice that. 4700 * 512 / 60 and 9400 * 512 / 60.
    EXPECT_EQ(tel::sample_disk_io_bps(sample, root, &clock),
              (std::pair<std::uint64_t, std::uint64_t>{40106, 80213}));
}
