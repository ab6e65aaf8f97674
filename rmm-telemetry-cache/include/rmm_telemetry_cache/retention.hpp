// Retention: once per interval, deletes old acknowledged rows and surplus dead letters and
// compacts the file when enough of it is free.
#pragma once

#include <chrono>
#include <cstdint>
#include <utility>

#include <rmm_base/rt.hpp>
#include <tl/expected.hpp>

#include "rmm_telemetry_cache/flusher.hpp"
#include "rmm_telemetry_cache/queue.hpp"

namespace rmm_telemetry_cache::retention {

// Free space (in bytes) at which a pass compacts the file.
inline constexpr std::uint64_t kVacuumThresholdBytes = 8'388'608;

struct RetentionConfig {
    std::uint64_t retention_days = 7;
    std::size_t max_dead_letters = 5000;
    std::chrono::milliseconds interval = std::chrono::hours(1);
};

// One pass (blocking): prune, prune dead letters, compact when bloated. Returns the two
// deletion counts; a compaction failure is ignored.
[[nodiscard]] tl::expected<std::pair<std::uint64_t, std::uint64_t>, queue::RmmError> run_pass(
    Queue& queue, const RetentionConfig& config);

// Starts the retention loop on `ex`; the first pass runs at once, on the blocking pool.
FlusherHandle spawn_retention_task(const rmm_base::rt::Executor& ex, Queue queue,
                                   RetentionConfig config);

}  // namespace rmm_telemetry_cache::retention

namespace rmm_telemetry_cache {
using retention::RetentionConfig;
using retention::spawn_retention_task;
}  // namespace rmm_telemetry_cache
