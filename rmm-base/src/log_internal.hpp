// Shared state between the logging pipeline and the runtime override.
#pragma once

#include <rmm_base/log.hpp>

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

namespace rmm_base::log::internal {

// True once a pipeline is installed (the reload handle exists).
bool reload_ready() noexcept;
// Replaces the active filter; false when no pipeline is installed.
bool replace_filter(Filter filter);
// The boot filter string as read (DEFAULT_FILTER).
std::string default_filter_text();
// The number of successful overrides so far.
std::atomic<std::uint64_t>& generation() noexcept;

}  // namespace rmm_base::log::internal
