// The telemetry loop: every period one report ("full", or "inventory" every fifth cycle)
// published as a TelemetryEvent on "tenant.{tenant}.agent.{agent}.event.telemetry".
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include <rmm_base/rt/runtime.hpp>
#include <rmm_base/rt/sync.hpp>
#include <rmm_base/rt/task.hpp>
#include <rmm_common/types/security.hpp>
#include <rmm_netdiscover/discover.hpp>
#include <rmm_platform_linux/provider.hpp>

#include "veltrane_agent_server/telemetry/report.hpp"

namespace veltrane_agent_server::telemetry {

// Publishes bytes on a subject; the error text on failure (the NATS client's publish_raw).
using PublishFn = std::function<boost::asio::awaitable<tl::expected<void, std::string>>(
    std::string subject, std::vector<std::uint8_t> payload)>;

inline constexpr std::uint64_t kInventoryEveryN = 5;
// Placeholder until the deployment names its STUN host (port 3478 is the standard one).
inline constexpr std::string_view kDefaultStunServer = "stun.veltrane.invalid:3478";

struct TelemetryLoopConfig {
    // Absent when the NATS pipeline was not brought up: the loop logs and ends.
    std::optional<PublishFn> publish;
    // The server's largest accepted message (0: unknown); a larger report is reported in the log.
    std::int64_t max_payload = 0;
    std::string api_base;  // for the on-net whoami reflector
    std::string agent_id;
    std::string tenant_id;
    std::optional<std::string> bearer_token;  // given only when non-empty
    // The STUN server used when VELTRANE_STUN_SERVER is unset (a deployment setting).
    std::string default_stun_server = std::string(kDefaultStunServer);
    std::chrono::steady_clock::duration period = std::chrono::seconds(60);
    std::chrono::steady_clock::duration public_ip_max_age = std::chrono::seconds(21600);
    // The recorded synthetic check results in their JSON form; none gives [].
    std::function<std::vector<Json>()> synthetic_results;
    // The security-posture collector; none leaves the `security` section out.
    std::function<tl::expected<rmm_common::types::security::SecurityState, std::string>()> security_posture;
    // Public-address discovery; none uses rmm_netdiscover::discover_public_ip.
    std::function<boost::asio::awaitable<rmm_netdiscover::PublicIpInfo>(rmm_netdiscover::DiscoverConfig)> discover;
    // What the provider is built from (once, when the loop starts).
    rmm_platform_linux::HostContext host;
    // The metrics snapshot; none uses the provider's collect_all.
    std::function<tl::expected<rmm_platform_linux::records::TelemetrySnapshot, std::string>(
        const rmm_platform_linux::provider::LinuxPlatformProvider&)>
        snapshot_source;
};

// The loop's task body: runs until `cancel` fires (or ends at once without `publish`).
boost::asio::awaitable<void> run_telemetry_loop(TelemetryLoopConfig config, rmm_base::rt::CancellationToken cancel);

// Starts the loop on `ex` and returns its handle; never fails.
rmm_base::rt::TaskHandle<void> spawn_with_interval(const rmm_base::rt::Executor& ex, TelemetryLoopConfig config,
                                                   rmm_base::rt::CancellationToken cancel);

// The DiscoverConfig of one discovery: VELTRANE_STUN_SERVER and VELTRANE_PUBLIC_IP_OFFNET_URL
// are read anew each time.
rmm_netdiscover::DiscoverConfig discover_config_from_env(const TelemetryLoopConfig& config);

// Sets the five publicIp* keys in systemInfo.networkMeta when that is an object.
void add_public_ip_keys(Json& report, const rmm_netdiscover::PublicIpInfo& info);

}  // namespace veltrane_agent_server::telemetry
