// Records of the outbound queue: one waiting row, and why a row became a dead letter.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace rmm_telemetry_cache::types {

// One waiting row as read by `Queue::drain_batch`.
struct QueueItem {
    std::int64_t id = 0;
    std::string kind;
    std::vector<std::uint8_t> payload;
    std::uint32_t retry_count = 0;
    std::int64_t enqueued_at = 0;  // Unix milliseconds

    bool operator==(const QueueItem&) const = default;
};

// Why a row became a dead letter. The queue produces one reason: the retry cap was reached.
struct DeadLetterReason {
    enum class Kind : std::uint8_t { MaxRetriesExceeded };
    Kind kind = Kind::MaxRetriesExceeded;
    std::uint32_t retries = 0;

    static DeadLetterReason max_retries_exceeded(std::uint32_t retries) {
        return DeadLetterReason{Kind::MaxRetriesExceeded, retries};
    }
    // "max_retries_exceeded({retries})".
    std::string to_string() const;

    bool operator==(const DeadLetterReason&) const = default;
};

}  // namespace rmm_telemetry_cache::types

namespace rmm_telemetry_cache {
using types::DeadLetterReason;
using types::QueueItem;
}  // namespace rmm_telemetry_cache
