// The fixed settings of the ransomware watcher.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <rmm_agent_api/time_source.hpp>

namespace rmm_ransomware_guard::watcher {

struct WatcherConfig {
    std::vector<std::filesystem::path> whitelist_paths{"/var/opt/veltrane", "/var/log/veltrane"};
    std::vector<std::string> whitelist_extensions;
    std::chrono::seconds extension_window{30};
    std::chrono::seconds rearm_cooldown{300};
    std::size_t head_bytes = 4096;
    std::size_t extension_threshold = 5;
    std::uint32_t max_events_per_sec = 100;
    std::uint32_t max_signals_per_min = 50;
    // The clock rates and windows are measured on (its monotonic time), unless a `NowFn` is
    // given.
    const rmm_agent_api::TimeSource* time = &rmm_agent_api::system_time();

    static WatcherConfig defaults() { return {}; }
};

}  // namespace rmm_ransomware_guard::watcher
