// The periodic OS patch scan: once after a seed delay, then every interval.
//
// Wiring:
//   PatchScanConfig cfg;
//   cfg.interval = interval_from_text(setting);        // the configured period, if any
//   if (link_up) cfg.scan_once = build_scan_once(link);  // none: the scheduler logs and ends
//   PatchScanService service(ex, std::move(cfg));       // start() spawns, stop() cancels and joins
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include <rmm_agent_api/link.hpp>
#include <rmm_agent_api/service.hpp>
#include <rmm_base/rt/runtime.hpp>
#include <rmm_base/rt/sync.hpp>
#include <rmm_base/rt/task.hpp>

#include "rmm_patching/pkgmgr.hpp"

namespace rmm_patching::patch_scan {

// One scan: asks the package manager and publishes the patch report; the error text on failure.
using ScanOnceFn = std::function<boost::asio::awaitable<tl::expected<void, std::string>>()>;

inline constexpr std::chrono::seconds kSeedDelay{120};
inline constexpr std::chrono::seconds kDefaultInterval{86400};
inline constexpr std::chrono::seconds kMinInterval{60};

struct PatchScanConfig {
    // Absent when the NATS pipeline was not brought up: the scheduler logs and ends.
    std::optional<ScanOnceFn> scan_once;
    std::chrono::steady_clock::duration seed_delay = kSeedDelay;
    std::chrono::steady_clock::duration interval = kDefaultInterval;
};

// The interval from the configured text (decimal seconds, an optional leading '+'); none
// (unset), anything else, and values below the minimum give the default of 24 hours. A
// value below the minimum is logged ("patch_collector.interval_too_low").
std::chrono::seconds interval_from_text(const std::optional<std::string>& text);

struct ScanSummary {
    std::size_t patch_count = 0;
    bool pending_reboot = false;
};

// One scan: the engine's available updates and reboot state (on the blocking pool),
// published as a patch report on "tenant.{}.agent.{}.event.patch_report". Errors:
// "patches.scan_available: {}" (nothing published) or "patch_report publish: {}".
boost::asio::awaitable<tl::expected<ScanSummary, std::string>> scan_once(
    const rmm_agent_api::LinkPublisher& link, pkgmgr::EngineFactory engine = {});

// The periodic loop's scan over the link's publisher.
ScanOnceFn build_scan_once(std::shared_ptr<const rmm_agent_api::LinkPublisher> link,
                           pkgmgr::EngineFactory engine = {});

boost::asio::awaitable<void> run_patch_scan(PatchScanConfig config,
                                            rmm_base::rt::CancellationToken cancel);

// The scheduler as a service: `start` spawns it, `stop` cancels it and waits at most the
// grace (a scan in progress is not interrupted).
class PatchScanService final : public rmm_agent_api::Service {
  public:
    PatchScanService(rmm_base::rt::Executor ex, PatchScanConfig config);

    [[nodiscard]] std::string_view name() const override { return "patch_scan"; }
    boost::asio::awaitable<tl::expected<void, std::string>> start() override;
    boost::asio::awaitable<void> stop(std::chrono::milliseconds grace) override;

  private:
    rmm_base::rt::Executor ex_;
    std::optional<PatchScanConfig> config_;  // handed to the task at start
    rmm_base::rt::CancellationToken cancel_;
    rmm_base::rt::TaskHandle<void> task_;
};

}  // namespace rmm_patching::patch_scan
