#include "rmm_telemetry/report_rows.hpp"

#include <rmm_platform_linux/containers.hpp>
#include <rmm_platform_linux/failed_units.hpp>
#include <rmm_platform_linux/log_sources.hpp>

#include "rmm_telemetry/report.hpp"

namespace rmm_telemetry {

namespace {

using rmm_agent_api::CollectorFailure;
using rmm_agent_api::CollectorTier;
using rmm_agent_api::ReportCollector;
using Provider = std::shared_ptr<const rmm_platform_linux::provider::LinuxPlatformProvider>;
using Outcome = tl::expected<ReportCollector::Write, CollectorFailure>;

// A write of one section under `key`.
template <class T>
ReportCollector::Write put(std::string key, T record) {
    return [key = std::move(key), record = std::move(record)](Json& report) {
        put_section(report, key, record);
    };
}

}  // namespace

rmm_agent_api::ReportCollectors platform_report_rows(const Provider& provider,
                                                     std::chrono::milliseconds budget) {
    rmm_agent_api::ReportCollectors rows;
    rows.add({"software", CollectorTier::Inventory, budget, [provider]() -> Outcome {
                  auto s = provider->software().list_installed();
                  if (!s)
                      return tl::unexpected(CollectorFailure{
                          "telemetry.collector.software_err",
                          "software.list_installed failed; emitting inventory without software",
                          s.error().to_string()});
                  return put("software", std::move(*s));
              }});
    rows.add({"processes", CollectorTier::Inventory, budget, [provider]() -> Outcome {
                  auto p = provider->processes().collect_top(25);
                  if (!p)
                      return tl::unexpected(CollectorFailure{
                          "telemetry.collector.process_err",
                          "processes.collect_top failed; emitting inventory without processes",
                          p.error().to_string()});
                  return put("processes", std::move(*p));
              }});
    rows.add({"connections", CollectorTier::Inventory, budget, [provider]() -> Outcome {
                  auto n = provider->connections().collect_all(5000);
                  if (!n)
                      return tl::unexpected(CollectorFailure{
                          "telemetry.collector.network_err",
                          "network.collect_all failed; emitting inventory without connections",
                          n.error().to_string()});
                  return [table = std::move(*n)](Json& report) { put_connections(report, table); };
              }});
    rows.add({"log_sources", CollectorTier::Inventory, budget, [provider]() -> Outcome {
                  return put("log_sources", rmm_platform_linux::log_sources::discover_log_sources(
                                                provider->context()));
              }});
    rows.add({"containers", CollectorTier::Inventory, budget, [provider]() -> Outcome {
                  auto containers =
                      rmm_platform_linux::containers::collect_containers(provider->context());
                  if (containers.runtime.empty())
                      return ReportCollector::Write();  // no runtime: no section
                  return put("containers", std::move(containers));
              }});
    rows.add({"failed_units", CollectorTier::Full, budget, [provider]() -> Outcome {
                  return put("failed_units", rmm_platform_linux::failed_units::collect_failed_units(
                                                 provider->context()));
              }});
    return rows;
}

}  // namespace rmm_telemetry
