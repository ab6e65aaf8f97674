// google.protobuf.Timestamp as carried by commands, events and replies.
#pragma once

#include <chrono>
#include <cstdint>

#include "rmm_base/time_source.hpp"
#include "rmm_protocol/schema.hpp"

namespace rmm_protocol {

struct Timestamp {
    std::int64_t seconds = 0;
    std::int32_t nanos = 0;

    // `time`'s wall clock now; both parts 0 when the clock reads before the Unix epoch.
    static Timestamp now(const rmm_base::TimeSource& time = rmm_base::system_time()) noexcept;
    // Same, in whole seconds (nanos 0).
    static Timestamp now_whole_seconds(
        const rmm_base::TimeSource& time = rmm_base::system_time()) noexcept;
    static Timestamp from(std::chrono::system_clock::time_point tp) noexcept;

    RMM_PROTO_MESSAGE(Timestamp, RMM_PROTO_FIELD(1, seconds), RMM_PROTO_FIELD(2, nanos))
};

}  // namespace rmm_protocol
