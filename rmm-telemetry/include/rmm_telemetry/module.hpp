// The minute report as a module of the agent: the telemetry loop over the context's link,
// with the host's readings, the security posture, the synthetic check results and the
// sections the other modules add.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include <rmm_agent_api/collectors.hpp>
#include <rmm_agent_api/context.hpp>
#include <rmm_agent_api/module.hpp>
#include <rmm_base/rt/sync.hpp>

#include "rmm_telemetry/loop.hpp"

namespace rmm_telemetry {

// What the report reads of the host, given by the platform when the loop starts.
struct HostReportSources {
    // The metrics snapshot, the disk rates and the host facts of a cycle (see the loop's
    // configuration).
    std::function<tl::expected<rmm_common::types::telemetry::TelemetrySnapshot, std::string>(
        rmm_common::types::telemetry::SnapshotFor)>
        snapshot;
    std::function<std::pair<std::uint64_t, std::uint64_t>()> disk_rates;
    std::function<rmm_common::types::telemetry::ReportHostFacts()> host_facts;
    // The host's sections, in their order.
    rmm_agent_api::ReportCollectors rows;
    // The host's security posture as the "security" section of inventory reports (blocking;
    // its error text). None: no such section.
    std::function<tl::expected<Json, std::string>()> security_posture;
    // How long the posture may take.
    std::chrono::milliseconds security_budget{600'000};
};

struct TelemetryModuleConfig {
    // The base of the on-net reflector, the agent's version and HOSTNAME of its environment.
    std::string api_base;
    std::string agent_version;
    std::optional<std::string> env_hostname;
    // The discovery's STUN server and off-net reflector settings (see the loop's
    // configuration).
    std::optional<std::string> stun_server;
    std::optional<std::string> public_ip_offnet_url;
    // The links' bearer token, asked when the loop's turn comes (none or empty: none).
    std::function<std::optional<std::string>()> bearer_token;
    // Public-address discovery; none leaves the keys out.
    PublicIpDiscovery discover;
    // The recorded synthetic check results; none gives [].
    std::function<std::vector<Json>()> synthetic_results;
    // The host's readings, asked once by the loop's task as it begins, on the blocking pool
    // (never without a link); building them may run programs, which the start does not wait
    // for.
    std::function<HostReportSources()> host;
    // The sections the other modules add, asked once by the loop's task after the host's
    // readings (never without a link); they follow the posture and the host's sections.
    std::function<rmm_agent_api::ReportCollectors()> feature_rows;
    // The period of the reports.
    std::chrono::steady_clock::duration period = std::chrono::seconds(60);
    // Ends the loop (the agent cancels it when its shutdown begins; the stop cancels it too).
    rmm_base::rt::CancellationToken stop;
};

// The posture's section: a row of the inventory tier writing "security", or
// "telemetry.collector.security_err" when the posture cannot be read.
[[nodiscard]] rmm_agent_api::ReportCollector security_posture_row(
    std::function<tl::expected<Json, std::string>()> posture, std::chrono::milliseconds budget);

// Services: "telemetry-loop" (stopped in its turn within 2 s). Its start takes the link and
// spawns the loop's task without waiting for it. Without a link when its turn comes, the loop
// logs and ends without reading the host; with one, the task builds the host's readings, then
// runs the loop.
[[nodiscard]] rmm_agent_api::Module make_module(const rmm_agent_api::AgentContext& ctx,
                                                TelemetryModuleConfig config);

}  // namespace rmm_telemetry
