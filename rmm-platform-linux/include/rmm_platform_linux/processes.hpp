// The processes with the largest resident memory, with their CPU share over a short interval.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include <tl/expected.hpp>

#include "rmm_platform_linux/host.hpp"
#include "rmm_platform_linux/records.hpp"

namespace rmm_platform_linux::processes {

// Sum of the counters of the aggregate "cpu " line of /proc/stat; 0 when unreadable.
std::uint64_t total_system_jiffies(const HostContext& ctx);

class LinuxProcesses {
  public:
    explicit LinuxProcesses(HostContext ctx = {}) : ctx_(std::move(ctx)) {}
    // At most n records by resident memory, largest first. Error: CollectionFailed
    // "no pids in /proc".
    [[nodiscard]] tl::expected<std::vector<records::ProcessTop>, RmmError> collect_top(
        std::size_t n) const;

  private:
    HostContext ctx_;
};

}  // namespace rmm_platform_linux::processes
