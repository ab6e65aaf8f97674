#include "rmm_platform_linux/disk_rates.hpp"

#include <cmath>
#include <limits>

#include "rmm_platform_linux/proc_reader.hpp"

namespace rmm_platform_linux::disk_rates {
namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    return a > kMax - b ? kMax : a + b;
}

std::uint64_t to_rate(double v) {
    if (std::isnan(v) || v <= 0) return 0;
    if (v >= 18446744073709551616.0) return kMax;
    return static_cast<std::uint64_t>(v);
}

}  // namespace

std::pair<std::uint64_t, std::uint64_t> sample_disk_io_from(
    DiskIoSample& sample, std::string_view diskstats, std::chrono::steady_clock::time_point now) {
    namespace pr = proc_reader;
    DiskIoSample::Reading reading;
    reading.taken_at = now;
    for (const auto& row : pr::filter_physical_disks(pr::parse_proc_diskstats(diskstats)))
        reading.sectors[row.name] = {row.sectors_read, row.sectors_written};

    std::pair<std::uint64_t, std::uint64_t> rates{0, 0};
    std::lock_guard lock(sample.mutex);
    if (sample.previous) {
        const auto delta = now - sample.previous->taken_at;
        const double dt = delta.count() > 0 ? std::chrono::duration<double>(delta).count() : 0.0;
        if (dt > 0) {
            std::uint64_t read = 0, written = 0;
            for (const auto& [name, counters] : reading.sectors) {
                const auto it = sample.previous->sectors.find(name);
                if (it == sample.previous->sectors.end()) continue;
                const auto& [old_read, old_written] = it->second;
                read =
                    saturating_add(read, counters.first > old_read ? counters.first - old_read : 0);
                written = saturating_add(
                    written, counters.second > old_written ? counters.second - old_written : 0);
            }
            rates = {to_rate(static_cast<double>(read) * 512.0 / dt),
                     to_rate(static_cast<double>(written) * 512.0 / dt)};
        }
    }
    sample.previous = std::move(reading);
    return rates;
}

std::pair<std::uint64_t, std::uint64_t> sample_disk_io_bps(DiskIoSample& sample,
                                                           const HostRoot& root,
                                                           const rmm_agent_api::TimeSource* time) {
    const auto text = fsread::read_text_opt(root("/proc/diskstats"));
    if (!text) return {0, 0};
    return sample_disk_io_from(sample, *text, time->monotonic());
}

}  // namespace rmm_platform_linux::disk_rates
