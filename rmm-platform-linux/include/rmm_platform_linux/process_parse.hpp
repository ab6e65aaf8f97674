// Pure parsers of /proc/{pid}/stat and /proc/{pid}/status.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include <rmm_common/error.hpp>

namespace rmm_platform_linux::process_parse {

struct PidStat {
    std::string name;  // between the first "(" and the last ")"
    std::uint64_t utime = 0;
    std::uint64_t stime = 0;
};

struct PidStatus {
    std::uint64_t vm_rss_kb = 0;
    std::uint32_t uid = 0;  // real uid
};

// CollectionFailed "stat: no comm open" / "stat: no comm close" / "stat: bad comm".
[[nodiscard]] tl::expected<PidStat, rmm_common::error::RmmError> parse_pid_stat(
    std::string_view text);
PidStatus parse_pid_status(std::string_view text);

}  // namespace rmm_platform_linux::process_parse
