// Freshness of apt's package lists, and their refresh.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <variant>
#include <vector>

namespace rmm_patching::linux_cache {

inline constexpr std::uint64_t kDefaultMaxAgeSeconds = 21600;

struct Fresh {
    std::uint64_t age_s = 0;
};
struct Stale {
    std::uint64_t age_s = 0;
    std::uint64_t max_age_s = 0;
};
struct Unknown {};
using CacheAge = std::variant<Fresh, Stale, Unknown>;

// `apt_cache_max_age_seconds` of updates.conf; 21600 when none is readable.
std::uint64_t load_max_age_from_conf(const std::filesystem::path& path);

CacheAge evaluate_at(const std::filesystem::path& stamp, std::uint64_t max_age_s,
                     std::chrono::system_clock::time_point now);

struct UpdateOutcome {
    std::int32_t exit_code = -1;
    std::string text;
};

// `apt-get update -q` with DEBIAN_FRONTEND=noninteractive added to `env`.
UpdateOutcome run_update(std::vector<std::string> env);

}  // namespace rmm_patching::linux_cache
