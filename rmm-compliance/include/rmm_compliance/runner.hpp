// One lynis audit: the program runs as its own process group, its console lines become
// progress steps as they arrive, and its report file is parsed and normalised at the end.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "rmm_compliance/normalize.hpp"

namespace rmm_compliance::runner {

struct ScanError {
    enum class Kind : std::uint8_t { NotInstalled, RunFailed, ReportUnavailable };
    Kind kind = Kind::RunFailed;
    std::string detail;

    // "lynis is not installed", "lynis run failed: {}", "lynis report unavailable: {}".
    std::string to_string() const;
};

// Called with (percent, section) for each section the run enters, on the scanning task.
using ProgressFn = std::function<void(std::uint32_t, std::string)>;

struct ScanConfig {
    std::string program = "lynis";
    std::vector<std::string> args = {"audit", "system", "--quick", "--no-colors"};
    std::filesystem::path report_path = "/var/log/lynis-report.dat";
    std::chrono::milliseconds run_limit = std::chrono::seconds(600);
    // The agent's PATH (the context's); none when it is unset.
    std::optional<std::string> path_env;
};

// The first match of `program` in the absolute directories of the search path (empty and
// relative elements are skipped); metadata must be readable, following symbolic links.
// None when PATH is unset, not UTF-8 or holds no match.
std::optional<std::filesystem::path> find_on_path(std::string_view program,
                                                  const std::optional<std::string>& path_env);
bool binary_on_path(std::string_view program, const std::optional<std::string>& path_env);

// Runs one scan to its end or its limit. The report file is removed before the run, so a
// report left by an earlier run is never taken for this one's.
boost::asio::awaitable<tl::expected<normalize::ScanSummary, ScanError>> scan_lynis(
    ScanConfig config, ProgressFn progress);

}  // namespace rmm_compliance::runner
