// Public-address discovery: the control plane's whoami reflector, an optional off-net
// reflector, then STUN (RFC 5389) for each address family still without an address.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <rmm_base/time_source.hpp>

namespace rmm_base::http {
class Client;
}

namespace rmm_netdiscover {

struct DiscoverConfig {
    std::string api_base;
    std::string agent_id;
    std::string stun_server;  // host:port
    std::optional<std::string> bearer_token;
    std::optional<std::string> offnet_url;
    // The clock of `checked_at` (wall) and of the STUN wait (monotonic).
    const rmm_base::TimeSource* time = &rmm_base::system_time();
};

struct PublicIpInfo {
    std::string checked_at;  // RFC 3339, "+00:00"
    std::optional<std::string> ipv4;
    std::optional<std::string> ipv6;
    std::string source = "none";  // "none", "reflector_http", "reflector_offnet", "stun"
    bool is_private = false;
};

enum class Family { Ipv4, Ipv6 };

using TransactionId = std::array<std::uint8_t, 12>;

inline constexpr std::string_view kUserAgent = "veltrane-agent-server/rmm-netdiscover";

// Never fails and logs nothing; a method that gives no answer is passed over.
boost::asio::awaitable<PublicIpInfo> discover_public_ip(DiscoverConfig config);

// The on-net reflector URL: api_base without trailing "/", "/remote/agents/", the agent id
// as one percent-encoded path segment, "/whoami".
std::string whoami_url(std::string_view api_base, std::string_view agent_id);

// One reflector request (blocking), with the bearer token when one is given.
std::optional<std::string> http_reflect(const rmm_base::http::Client& client,
                                        const std::string& url,
                                        const std::optional<std::string>& bearer_token);

// Files an address into the record by its family.
void place(PublicIpInfo& info, std::string_view address, std::string_view method);

// One STUN Binding query on the blocking pool; the mapped address as text.
boost::asio::awaitable<std::optional<std::string>> stun_reflexive(
    std::string server, std::chrono::milliseconds timeout, Family family,
    const rmm_base::TimeSource* time = &rmm_base::system_time());
std::optional<std::string> stun_query_blocking(
    const std::string& server, std::chrono::milliseconds timeout, Family family,
    const rmm_base::TimeSource* time = &rmm_base::system_time());

// The mapped address of a Binding Success Response whose transaction id is `id`.
std::optional<std::string> parse_mapped_address(std::span<const std::uint8_t> reply,
                                                const TransactionId& id);

// RFC 3339 text of a UTC time, fraction of 3, 6 or 9 digits as needed, "+00:00".
std::string rfc3339_utc(std::chrono::system_clock::time_point t);

}  // namespace rmm_netdiscover
