// The compliance-scan command: accepted at once, the scan runs as a task of its own and
// reports progress events and exactly one report event. Scans run one at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "rmm_agent_api/link.hpp"
#include "rmm_agent_api/registry.hpp"
#include "rmm_agent_api/time_source.hpp"
#include "rmm_compliance/install.hpp"
#include "rmm_compliance/normalize.hpp"
#include "rmm_compliance/runner.hpp"
#include "rmm_protocol/agent_event.hpp"
#include "rmm_protocol/events.hpp"

namespace rmm_compliance::scan {

struct ComplianceConfig {
    install::InstallConfig install;
    runner::ScanConfig scan;
    // Where the link's publisher for the scan task is found (it outlives the command); none,
    // or an empty slot: the command context's publisher.
    std::shared_ptr<rmm_agent_api::LinkSlot> link;
    // The clock a scan's duration is measured on (its wall time) and its events are stamped
    // with.
    const rmm_agent_api::TimeSource* time = &rmm_agent_api::system_time();
};

// How one scan ended and how long it took.
struct ScanRun {
    tl::expected<normalize::ScanSummary, runner::ScanError> outcome;
    std::uint32_t duration_s = 0;
    // Set when the scan's work ended abnormally (an exception): the runtime's description;
    // `outcome` then means nothing.
    std::optional<std::string> abnormal_end;
};

// Installer, then the scan, in a task of their own, with progress events published in
// order as they come; every progress event is handed over before this returns. The
// duration runs from `started` (the scan task's start, before any wait for its turn), or
// from the call when none is given.
boost::asio::awaitable<ScanRun> run_compliance_scan(
    std::shared_ptr<const rmm_agent_api::LinkPublisher> link, std::string scan_id,
    const ComplianceConfig& config,
    std::optional<std::chrono::system_clock::time_point> started = std::nullopt);

// The report events, stamped now on `time`.
rmm_protocol::ComplianceReportEvent report_event(std::string_view scan_id, std::string_view scanner,
                                                 std::uint32_t duration_s,
                                                 const normalize::ScanSummary& summary,
                                                 const rmm_agent_api::TimeSource& time);
rmm_protocol::ComplianceReportEvent failed_event(std::string_view scan_id, std::string_view scanner,
                                                 std::uint32_t duration_s, std::string_view status,
                                                 std::string_view error,
                                                 const rmm_agent_api::TimeSource& time);

// Wraps, encodes and publishes one event on "…event.{kind}"; a failure is logged
// ("compliance.event.publish_err") and dropped.
boost::asio::awaitable<void> publish_event(const rmm_agent_api::LinkPublisher& link,
                                           rmm_protocol::agent_event::Event payload,
                                           std::string_view kind);

// Registers the compliance-scan handler (tag 1800).
void register_handlers(rmm_agent_api::HandlerRegistry& registry, ComplianceConfig config);

}  // namespace rmm_compliance::scan
