#include "rmm_platform_linux/process_parse.hpp"

#include "text_util.hpp"

namespace rmm_platform_linux::process_parse {

using namespace detail;
using rmm_common::error::RmmError;

tl::expected<PidStat, RmmError> parse_pid_stat(std::string_view text) {
    std::size_t open = text.find('(');
    if (open == std::string_view::npos)
        return tl::unexpected(RmmError::collection_failed("stat: no comm open"));
    std::size_t close = text.rfind(')');
    if (close == std::string_view::npos)
        return tl::unexpected(RmmError::collection_failed("stat: no comm close"));
    if (close < open) return tl::unexpected(RmmError::collection_failed("stat: bad comm"));
    PidStat s;
    s.name = std::string(text.substr(open + 1, close - open - 1));
    auto fields = split_ws(text.substr(close + 1));
    if (fields.size() >= 12) s.utime = parse_u64(fields[11]).value_or(0);
    if (fields.size() >= 13) s.stime = parse_u64(fields[12]).value_or(0);
    return s;
}

PidStatus parse_pid_status(std::string_view text) {
    PidStatus s;
    for (std::string_view line : split_lines(text)) {
        std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        std::string_view key = trim(line.substr(0, colon));
        auto tokens = split_ws(line.substr(colon + 1));
        std::string_view first = tokens.empty() ? std::string_view{} : tokens[0];
        if (key == "VmRSS")
            s.vm_rss_kb = parse_u64(first).value_or(0);
        else if (key == "Uid")
            s.uid = parse_u32(first).value_or(0);
    }
    return s;
}

}  // namespace rmm_platform_linux::process_parse
