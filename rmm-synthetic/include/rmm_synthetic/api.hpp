// The configuration client: fetches the list of synthetic checks assigned to this agent
// ("{base}/remote/agents/{agent_id}/synthetic-checks", the id one encoded path segment) with
// a bearer token.
//
//   auto client = rmm_synthetic::api::ConfigClient::create(base_url, token_provider);
//   auto response = co_await client->fetch_checks(agent_id);  // BackendChecksResponse
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include <rmm_base/http.hpp>
#include <rmm_common/error.hpp>

#include "rmm_synthetic/types.hpp"

namespace rmm_synthetic::api {

using rmm_common::error::RmmError;

inline constexpr std::string_view kUserAgent = "veltrane-agent-server/rmm-synthetic";
// The reply body cap of the configuration fetch: far above any real check list (the state
// keeps 50 checks of a few KiB each), only a runaway reply reaches it.
inline constexpr std::size_t kMaxConfigBodyBytes = 16 * 1024 * 1024;

// The source of the bearer token (the daemon adapts its token provider).
class TokenProvider {
  public:
    virtual ~TokenProvider() = default;
    virtual boost::asio::awaitable<tl::expected<std::string, RmmError>> get_token() = 0;
};

struct ConfigClientOptions {
    std::chrono::milliseconds connect_timeout{5000};
    // The whole exchange, from connecting until the body has been read.
    std::chrono::milliseconds request_timeout{20000};
};

class ConfigClient {
  public:
    // Builds the HTTP client once; no request. Failure: "synthetic: build client: {}". A
    // base URL of plain http to a host that is not loopback is logged once as a warning
    // ("synthetic.client.plain_http", with the host): the token then travels unencrypted.
    [[nodiscard]] static tl::expected<ConfigClient, RmmError> create(
        std::string base_url, std::shared_ptr<TokenProvider> tokens,
        ConfigClientOptions options = {});

    // One GET; errors are script errors "synthetic: fetch: {}", "synthetic: fetch status {}",
    // "synthetic: fetch json: {}", or the token provider's error unchanged. Redirects are
    // not followed.
    [[nodiscard]] boost::asio::awaitable<tl::expected<types::BackendChecksResponse, RmmError>>
    fetch_checks(std::string agent_id) const;

    // "{base without trailing slashes}/remote/agents/{agent_id}/synthetic-checks", the id
    // percent-encoded as one path segment.
    std::string checks_url(const std::string& agent_id) const;
    const std::string& base_url() const noexcept { return base_url_; }

  private:
    ConfigClient(std::string base_url, std::shared_ptr<TokenProvider> tokens,
                 rmm_base::http::Client client)
        : base_url_(std::move(base_url)), tokens_(std::move(tokens)), client_(std::move(client)) {}
    std::string base_url_;
    std::shared_ptr<TokenProvider> tokens_;
    rmm_base::http::Client client_;
};

}  // namespace rmm_synthetic::api
