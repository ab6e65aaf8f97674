// Progress of a lynis run from its "[+] Section" console lines.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace rmm_compliance::progress {

inline constexpr std::uint32_t kProgressDivisor = 42;
inline constexpr std::uint32_t kProgressCap = 98;

class ProgressTracker {
  public:
    // (percent, section) for a section line; none for any other line. Percent rises with
    // every section, never goes down and stays at or below 98.
    std::optional<std::pair<std::uint32_t, std::string>> observe(std::string_view line);

    std::uint32_t sections_seen() const noexcept { return sections_seen_; }
    std::uint32_t last_percent() const noexcept { return last_percent_; }

  private:
    std::uint32_t sections_seen_ = 0;
    std::uint32_t last_percent_ = 0;
};

}  // namespace rmm_compliance::progress
