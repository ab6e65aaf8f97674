// Pure parsers of /proc/stat, /proc/meminfo and /proc/diskstats.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace rmm_platform_linux::proc_reader {

// One CPU line of /proc/stat, in clock ticks, in the file's column order.
struct CpuTimes {
    std::uint64_t user = 0, nice = 0, system = 0, idle = 0, iowait = 0, irq = 0, softirq = 0,
                  steal = 0, guest = 0, guest_nice = 0;

    // Sum of all ten counters (saturating).
    std::uint64_t total() const noexcept;
    // idle + iowait.
    std::uint64_t idle_part() const noexcept;
    bool operator==(const CpuTimes&) const = default;
};

struct ProcStat {
    CpuTimes total;                 // the aggregate "cpu" line; zero when absent
    std::vector<CpuTimes> per_cpu;  // cpu0, cpu1, … in file order
};

struct MemInfo {
    std::uint64_t mem_total_kb = 0;
    std::uint64_t mem_available_kb = 0;
    std::uint64_t swap_total_kb = 0;
    std::uint64_t swap_free_kb = 0;
};

struct DiskstatsRow {
    std::string name;
    std::uint64_t reads_completed = 0;
    std::uint64_t sectors_read = 0;
    std::uint64_t writes_completed = 0;
    std::uint64_t sectors_written = 0;
    bool operator==(const DiskstatsRow&) const = default;
};

ProcStat parse_proc_stat(std::string_view text);
// Busy share of the ticks between two readings, 0 to 100.
float cpu_usage_percent(const CpuTimes& previous, const CpuTimes& current);
MemInfo parse_proc_meminfo(std::string_view text);

std::vector<DiskstatsRow> parse_proc_diskstats(std::string_view text);
// Copies of the rows of whole disks: RAM disks, loop and device-mapper devices, and the
// numbered partitions of sd/vd/hd and nvme disks are left out; everything else stays
// (md arrays, mmcblk and xvd devices with their partitions, optical drives).
std::vector<DiskstatsRow> filter_physical_disks(const std::vector<DiskstatsRow>& rows);

}  // namespace rmm_platform_linux::proc_reader
