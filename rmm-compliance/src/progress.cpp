#include "rmm_compliance/progress.hpp"

#include <algorithm>
#include <limits>

#include <rmm_base/text.hpp>

namespace rmm_compliance::progress {

namespace {
std::string_view trim_start(std::string_view s) {
    const std::string_view t = rmm_base::text::trim(s);
    return t.empty() ? t : s.substr(static_cast<std::size_t>(t.data() - s.data()));
}
}  // namespace

std::optional<std::pair<std::uint32_t, std::string>> ProgressTracker::observe(
    std::string_view line) {
    std::string_view rest = trim_start(line);
    if (!rest.starts_with("[+]")) return std::nullopt;
    const std::string_view section = rmm_base::text::trim(rest.substr(3));
    if (section.empty()) return std::nullopt;
    constexpr std::uint32_t kMax = std::numeric_limits<std::uint32_t>::max();
    if (sections_seen_ < kMax) ++sections_seen_;
    const std::uint64_t scaled = std::min<std::uint64_t>(std::uint64_t{sections_seen_} * 100, kMax);
    std::uint32_t percent = static_cast<std::uint32_t>(scaled / kProgressDivisor);
    percent = std::max(std::min(percent, kProgressCap), last_percent_);
    last_percent_ = percent;
    return std::make_pair(percent, std::string(section));
}

}  // namespace rmm_compliance::progress
