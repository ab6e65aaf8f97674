// Disk read and write rates of the physical disks, averaged since the previous call.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "rmm_platform_linux/host.hpp"

namespace rmm_platform_linux::disk_rates {

// The sampler's memory between calls: when and what the previous reading saw.
struct DiskIoSample {
    struct Reading {
        std::chrono::steady_clock::time_point taken_at;
        std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> sectors;  // read, written
    };
    std::mutex mutex;
    std::optional<Reading> previous;
};

// (read, write) bytes per second since the previous successful reading; (0, 0) on the first
// reading or when the counters cannot be read (the stored reading is then kept).
std::pair<std::uint64_t, std::uint64_t> sample_disk_io_bps(
    DiskIoSample& sample, const HostRoot& root = {},
    const rmm_agent_api::TimeSource* time = &rmm_agent_api::system_time());

// The same step on given text and time (what the call above does after reading the file).
std::pair<std::uint64_t, std::uint64_t> sample_disk_io_from(
    DiskIoSample& sample, std::string_view diskstats, std::chrono::steady_clock::time_point now);

}  // namespace rmm_platform_linux::disk_rates
