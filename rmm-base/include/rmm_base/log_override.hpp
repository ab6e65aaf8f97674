// Runtime replacement of the log filter by the operator, with automatic return to the boot
// filter. Include only where the override is applied (it pulls in the Asio executor type).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <tl/expected.hpp>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace rmm_base::log {

inline constexpr std::uint32_t kMaxOverrideTtlSeconds = 86400;

// Replaces the active filter by `level_text` (trimmed, ASCII case-folded; one of trace,
// debug, info, warn, error) for all targets, for `ttl_seconds` (0 counts as 1, at most
// 86400), then puts the boot filter back from a task started on `executor`. A later
// override supersedes the revert of an earlier one. `second` is the length of one TTL unit
// (tests shorten it). On error nothing changes and the error text is returned.
[[nodiscard]] tl::expected<void, std::string> set_level_with_ttl(
    const boost::asio::any_io_executor& executor, std::string_view level_text,
    std::uint32_t ttl_seconds, std::chrono::nanoseconds second = std::chrono::seconds(1));

}  // namespace rmm_base::log
