#include "rmm_protocol/timestamp.hpp"

namespace rmm_protocol {

Timestamp Timestamp::from(std::chrono::system_clock::time_point tp) noexcept {
    const auto since = tp.time_since_epoch();
    if (since.count() < 0) return Timestamp{};
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs);
    return Timestamp{static_cast<std::int64_t>(secs.count()),
                     static_cast<std::int32_t>(nanos.count())};
}

Timestamp Timestamp::now(const rmm_base::TimeSource& time) noexcept {
    return from(time.now());
}

Timestamp Timestamp::now_whole_seconds(const rmm_base::TimeSource& time) noexcept {
    Timestamp t = now(time);
    t.nanos = 0;
    return t;
}

}  // namespace rmm_protocol
