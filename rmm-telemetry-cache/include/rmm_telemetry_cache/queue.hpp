// The durable outbound queue: one SQLite file, one connection behind one exclusive lock.
//
// Every operation blocks the calling thread and holds the lock for its whole duration;
// asynchronous callers run them on the blocking pool. Copies of a `Queue` share the
// connection.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include <sys/types.h>

#include <rmm_agent_api/time_source.hpp>
#include <rmm_common/error.hpp>
#include <tl/expected.hpp>

#include "rmm_telemetry_cache/types.hpp"

namespace rmm_telemetry_cache::queue {

using rmm_common::error::RmmError;

// `flushed_at` of a dead letter: the largest signed 64-bit value.
inline constexpr std::int64_t kDeadLetterMarker = 9223372036854775807;
// A row whose retry count reaches this through a rejection becomes a dead letter.
inline constexpr std::uint32_t kMaxRetries = 10;
// Most ids bound in one acknowledgement statement.
inline constexpr std::size_t kAckChunk = 900;

struct OpenOptions {
    // Refuse a path with a symbolic link in any of its components (SQLITE_OPEN_NOFOLLOW).
    bool no_follow = false;
    // When set, the file (and an existing -wal / -shm companion) must be a regular file
    // owned by this user; used for a queue file in a world-writable directory.
    std::optional<uid_t> required_owner;
    // A file in place of the queue that is not a database (garbage, a corrupt header, or not
    // a regular file at all) is renamed aside to `{path}.corrupt-{UTC stamp}` (its -wal,
    // -shm and -journal companions likewise), logged at error level, and a fresh queue is
    // opened in its place. Off: such a file fails the open.
    bool set_aside_corrupt = false;
    // The clock of row times, of pruning and of the set-aside stamp (its wall time).
    const rmm_agent_api::TimeSource* time = &rmm_agent_api::system_time();
};

class Queue {
  public:
    // Opens (creating when missing) the queue file, applies the connection settings and
    // the pending migrations, and refreshes the depth gauge.
    [[nodiscard]] static tl::expected<Queue, RmmError> open(const std::filesystem::path& path,
                                                            const OpenOptions& options = {});

    [[nodiscard]] tl::expected<std::int64_t, RmmError> enqueue(
        std::string_view kind, std::span<const std::uint8_t> payload);
    [[nodiscard]] tl::expected<std::int64_t, RmmError> enqueue(std::string_view kind,
                                                               std::string_view payload);
    // The oldest waiting rows (at most `limit`), oldest first; nothing is marked, except that
    // a row that cannot be read (a column of the wrong type) becomes a dead letter, logged
    // with its id as "cache.dead_letter", and the drain goes on past it.
    [[nodiscard]] tl::expected<std::vector<QueueItem>, RmmError> drain_batch(std::size_t limit);
    [[nodiscard]] tl::expected<std::vector<QueueItem>, RmmError> snapshot(std::size_t limit);
    [[nodiscard]] tl::expected<void, RmmError> ack(std::span<const std::uint64_t> ids);
    // Counts one rejection per listed id; returns the rows this call made dead letters.
    [[nodiscard]] tl::expected<std::vector<std::pair<std::uint64_t, DeadLetterReason>>, RmmError>
    mark_retry(std::span<const std::uint64_t> ids);
    [[nodiscard]] tl::expected<std::uint64_t, RmmError> depth();
    [[nodiscard]] tl::expected<std::uint64_t, RmmError> prune(std::uint64_t retention_days);
    [[nodiscard]] tl::expected<std::uint64_t, RmmError> prune_dead_letters(std::size_t max_keep);
    [[nodiscard]] tl::expected<bool, RmmError> vacuum_if_bloated(std::uint64_t threshold_bytes);

    struct Inner;

  private:
    explicit Queue(std::shared_ptr<Inner> inner) : inner_(std::move(inner)) {}
    void refresh_depth();
    [[nodiscard]] tl::expected<void, RmmError> drain_locked(std::size_t limit,
                                                            std::vector<QueueItem>& out,
                                                            std::vector<std::int64_t>& unreadable);
    std::shared_ptr<Inner> inner_;
};

// Unix milliseconds of `time`'s wall clock; 0 before 1970.
std::int64_t now_ms(const rmm_agent_api::TimeSource& time = rmm_agent_api::system_time());

}  // namespace rmm_telemetry_cache::queue

namespace rmm_telemetry_cache {
using queue::Queue;
}  // namespace rmm_telemetry_cache
