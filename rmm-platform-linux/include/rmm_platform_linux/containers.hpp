// Containers of the host's Docker or Podman runtime, with a one-shot usage sample.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "rmm_platform_linux/host.hpp"
#include "rmm_platform_linux/records.hpp"

namespace rmm_platform_linux::containers {

struct Usage {
    std::uint64_t mem_bytes = 0;
    std::uint64_t mem_limit_bytes = 0;
    float cpu_pct = 0.0f;
};
// Keyed by container identifier; iterated in key order.
using UsageIndex = std::map<std::string, Usage>;

// Whether `name` exists in a directory of `search_path` (the agent's PATH, or
// "/usr/bin:/bin:/usr/sbin:/sbin" when it is unset or not UTF-8).
bool binary_on_path(std::string_view name, const std::optional<std::string>& search_path);

std::vector<records::ContainerInfo> parse_ps(std::string_view text, std::string_view runtime);
UsageIndex parse_stats(std::string_view text);
std::string state_from_status(std::string_view status);
std::string health_from_status(std::string_view status);
float parse_percent(std::string_view text);
std::pair<std::uint64_t, std::uint64_t> parse_mem_usage(std::string_view text);
std::uint64_t parse_size(std::string_view text);

// Never fails: without a runtime, or when a listing fails, the snapshot is empty or lacks usage.
// The runtimes are looked for on `search_path`, or on the context's when none is given.
records::ContainerSnapshot collect_containers(const HostContext& ctx);
records::ContainerSnapshot collect_containers(const HostContext& ctx,
                                              const std::optional<std::string>& search_path);

}  // namespace rmm_platform_linux::containers
