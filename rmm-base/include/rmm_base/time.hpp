// RFC 3339 time stamps and Unix time helpers.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace rmm_base::time {

using Clock = std::chrono::system_clock;
using TimePoint = std::chrono::time_point<Clock, std::chrono::nanoseconds>;

enum class UtcSuffix { Z, PlusZero };  // "Z" or "+00:00"

// "2026-01-02T03:04:05.123456Z": UTC, `fraction_digits` of 0, 3, 6 or 9 (other values are
// rounded up to the next of these), truncated rather than rounded.
std::string format_rfc3339(TimePoint tp, int fraction_digits = 6, UtcSuffix suffix = UtcSuffix::Z);
// The same with as many fraction digits (0, 3, 6 or 9) as the instant needs.
std::string format_rfc3339_shortest(TimePoint tp, UtcSuffix suffix = UtcSuffix::Z);

// Parses "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+hh:mm|-hh:mm)" ('t' and 'z' also accepted). The
// fraction may have any number of digits (beyond nanoseconds it is truncated). Seconds
// 00-59 only. Returns the instant in UTC.
std::optional<TimePoint> parse_rfc3339(std::string_view text);

TimePoint now() noexcept;

// Floor division towards minus infinity for instants before 1970.
std::int64_t unix_seconds(TimePoint tp) noexcept;
std::int64_t unix_millis(TimePoint tp) noexcept;
std::int64_t unix_nanos(TimePoint tp) noexcept;
// Nanoseconds within the second, 0..999'999'999.
std::uint32_t subsec_nanos(TimePoint tp) noexcept;
TimePoint from_unix_seconds(std::int64_t seconds) noexcept;
TimePoint from_unix_nanos(std::int64_t nanos) noexcept;

}  // namespace rmm_base::time
