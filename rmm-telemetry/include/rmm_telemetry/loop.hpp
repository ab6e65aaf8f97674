// The telemetry loop: every period one report ("full", or "inventory" every fifth cycle)
// published as a TelemetryEvent on "tenant.{tenant}.agent.{agent}.event.telemetry".
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include <rmm_agent_api/collectors.hpp>
#include <rmm_agent_api/link.hpp>
#include <rmm_agent_api/time_source.hpp>
#include <rmm_base/rt/runtime.hpp>
#include <rmm_base/rt/sync.hpp>
#include <rmm_base/rt/task.hpp>
#include <rmm_common/types/report_host.hpp>
#include <rmm_common/types/telemetry.hpp>

#include "rmm_telemetry/report.hpp"

namespace rmm_telemetry {

inline constexpr std::uint64_t kInventoryEveryN = 5;
// Placeholder until the deployment names its STUN host (port 3478 is the standard one).
inline constexpr std::string_view kDefaultStunServer = "stun.veltrane.invalid:3478";

// What one public-address discovery is asked.
struct PublicIpQuery {
    std::string api_base;
    std::string agent_id;
    std::string stun_server;  // host:port
    std::optional<std::string> bearer_token;
    std::optional<std::string> offnet_url;
};

// What it found; written into systemInfo.networkMeta of inventory reports.
struct PublicIp {
    std::string checked_at;  // RFC 3339
    std::optional<std::string> ipv4;
    std::optional<std::string> ipv6;
    std::string source = "none";
    bool is_private = false;
};

using PublicIpDiscovery = std::function<boost::asio::awaitable<PublicIp>(PublicIpQuery)>;

struct TelemetryLoopConfig {
    // The link's publisher (with the agent's subjects and envelope); null when the NATS
    // pipeline was not brought up: the loop logs and ends. Its largest accepted message is
    // read once when the loop starts (0: unknown); a larger report is reported in the log.
    std::shared_ptr<const rmm_agent_api::LinkPublisher> link;
    std::string api_base;                     // for the on-net whoami reflector
    std::optional<std::string> bearer_token;  // given only when non-empty
    // The STUN server of the discovery: the deployment's override (VELTRANE_STUN_SERVER)
    // when set, else the default.
    std::optional<std::string> stun_server;
    std::string default_stun_server = std::string(kDefaultStunServer);
    // The off-net reflector (VELTRANE_PUBLIC_IP_OFFNET_URL); none or empty: not asked.
    std::optional<std::string> public_ip_offnet_url;
    // The agent's version, as the report carries it, and HOSTNAME of its environment (what
    // the host's reader reports when /etc/hostname gives no name).
    std::string agent_version;
    std::optional<std::string> env_hostname;
    std::chrono::steady_clock::duration period = std::chrono::seconds(60);
    std::chrono::steady_clock::duration public_ip_max_age = std::chrono::seconds(21600);
    // The recorded synthetic check results in their JSON form; none gives [].
    std::function<std::vector<Json>()> synthetic_results;
    // Public-address discovery (the executable wires it); none leaves the keys out.
    PublicIpDiscovery discover;
    // The report's sections, run in table order: the host's rows, then the features' (a
    // feature adds its row here).
    rmm_agent_api::ReportCollectors collectors;
    // The metrics snapshot of a cycle, for the cycle's kind of report (blocking; its error as
    // text). None: every cycle fails.
    std::function<tl::expected<rmm_common::types::telemetry::TelemetrySnapshot, std::string>(
        rmm_common::types::telemetry::SnapshotFor)>
        snapshot_source;
    // (read, write) bytes per second of the disks since the previous call, after a snapshot
    // was taken (blocking). None: (0, 0).
    std::function<std::pair<std::uint64_t, std::uint64_t>()> disk_rates;
    // The host facts of a report. None: the defaults ("unknown", 0).
    std::function<rmm_common::types::telemetry::ReportHostFacts()> host_facts;
    // The clock of the reports' timestamps (its wall time) and of the public address's age
    // (its monotonic time).
    const rmm_agent_api::TimeSource* time = &rmm_agent_api::system_time();
};

// The loop's task body: runs until `cancel` fires (or ends at once without a publisher).
boost::asio::awaitable<void> run_telemetry_loop(TelemetryLoopConfig config,
                                                rmm_base::rt::CancellationToken cancel);

// Starts the loop on `ex` and returns its handle; never fails.
rmm_base::rt::TaskHandle<void> spawn_with_interval(const rmm_base::rt::Executor& ex,
                                                   TelemetryLoopConfig config,
                                                   rmm_base::rt::CancellationToken cancel);

// The query of one discovery: the link's agent id, the configured STUN server (else the
// default) and off-net reflector (when not empty).
PublicIpQuery public_ip_query(const TelemetryLoopConfig& config);

// Sets the five publicIp* keys in systemInfo.networkMeta when that is an object.
void add_public_ip_keys(Json& report, const PublicIp& info);

}  // namespace rmm_telemetry
