// The periodic OS patch scan: once after a seed delay, then every interval.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include <rmm_base/rt/runtime.hpp>
#include <rmm_base/rt/sync.hpp>
#include <rmm_base/rt/task.hpp>

namespace veltrane_agent_server::telemetry::patch_scan {

// One scan: asks the package manager and publishes the patch report; the error text on failure.
using ScanOnceFn = std::function<boost::asio::awaitable<tl::expected<void, std::string>>(
    const std::string& tenant_id, const std::string& agent_id)>;

inline constexpr std::chrono::seconds kSeedDelay{120};
inline constexpr std::chrono::seconds kDefaultInterval{86400};
inline constexpr std::chrono::seconds kMinInterval{60};

struct PatchScanConfig {
    // Absent when the NATS pipeline was not brought up: the scheduler logs and ends.
    std::optional<ScanOnceFn> scan_once;
    std::string tenant_id;
    std::string agent_id;
    std::chrono::steady_clock::duration seed_delay = kSeedDelay;
    std::chrono::steady_clock::duration interval = kDefaultInterval;
};

// The interval from the text of VELTRANE_PATCH_SCAN_INTERVAL_S (none: unset or not UTF-8).
std::chrono::seconds interval_from_text(const std::optional<std::string>& text);
std::chrono::seconds read_interval_from_env();

boost::asio::awaitable<void> run_patch_scan(PatchScanConfig config, rmm_base::rt::CancellationToken cancel);

// Reads the interval from the environment into `config.interval`, starts the task.
rmm_base::rt::TaskHandle<void> spawn(const rmm_base::rt::Executor& ex, PatchScanConfig config,
                                     rmm_base::rt::CancellationToken cancel);

}  // namespace veltrane_agent_server::telemetry::patch_scan
