// Removal of duplicate copies of the agent's own rpm package that an interrupted
// self-update can leave installed.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace rmm_self_update::rpm {

inline constexpr std::string_view kPackagePrefix = "veltrane-agent-server-";

struct CollapseOptions {
    std::string rpm_program = "rpm";  // looked up in PATH
    std::chrono::milliseconds deadline = std::chrono::seconds(60);
};

// The installed copies named in `rpm -q` output (trimmed lines with the package prefix).
std::vector<std::string> installed_list(std::string_view query_output);

// The entries to remove: those without "-{running_version}-". Empty when fewer than two
// copies are installed, and when the removal would take every installed copy.
std::vector<std::string> removal_list(const std::vector<std::string>& installed,
                                      std::string_view running_version);

// Queries rpm and removes stale copies with `rpm -e --noscripts`. Silent when rpm is
// missing or the package is not installed.
boost::asio::awaitable<void> collapse_duplicate_rpms(std::string running_version,
                                                     CollapseOptions options = {});

// The clean-up task: waits `delay` (90 s in production), then runs the clean-up once.
boost::asio::awaitable<void> duplicate_cleanup_task(
    std::string running_version, std::chrono::milliseconds delay = std::chrono::seconds(90),
    CollapseOptions options = {});

}  // namespace rmm_self_update::rpm
