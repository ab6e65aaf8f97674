// The report's sections that the platform collectors deliver, as rows of the report's
// collector table.
#pragma once

#include <chrono>
#include <memory>

#include <rmm_agent_api/collectors.hpp>
#include <rmm_platform_linux/provider.hpp>

namespace rmm_telemetry {

// Rows, in this order: software, processes (the top 25), connections (at most 5000 sockets),
// log_sources, containers (only when a container runtime answers) - tier Inventory - then
// failed_units (tier Full). Each with `budget`. A failing collector is logged as before:
// "telemetry.collector.software_err", "…process_err", "…network_err".
rmm_agent_api::ReportCollectors platform_report_rows(
    const std::shared_ptr<const rmm_platform_linux::provider::LinuxPlatformProvider>& provider,
    std::chrono::milliseconds budget);

}  // namespace rmm_telemetry
