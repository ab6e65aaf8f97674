// The bearer-token provider of the control-plane calls outside NATS.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "rmm_agent_api/time_source.hpp"
#include "rmm_commandws/error.hpp"

namespace rmm_commandws::jwt {

using TokenResult = tl::expected<std::string, WsError>;

class JwtProvider {
  public:
    virtual ~JwtProvider() = default;
    // The current token.
    virtual boost::asio::awaitable<TokenResult> get_token() = 0;
    // A newly fetched token.
    virtual boost::asio::awaitable<TokenResult> force_refresh() = 0;
};

// One fetched token.
struct CachedJwt {
    std::string token;
    std::chrono::steady_clock::time_point expiry;
    std::chrono::steady_clock::duration lifetime;
    // Stale once 80 % of the lifetime has passed.
    bool is_stale(std::chrono::steady_clock::time_point now) const;
};

struct HttpJwtOptions {
    std::chrono::milliseconds timeout{15000};
    // Trust anchors of the refresh request; none uses the system store.
    std::optional<std::string> ca_file;
    // The clock whose monotonic time ages the cached token.
    const rmm_agent_api::TimeSource* time = &rmm_agent_api::system_time();
};

// Fetches tokens by POST (no body, the bearer credential as Authorization) and caches each
// until it is stale. The cache lock is never held across a request.
class HttpJwtProvider final : public JwtProvider {
  public:
    // Fails with JwtRefresh when the HTTP client cannot be built or the URL is refused
    // (http:// only towards a loopback host).
    [[nodiscard]] static tl::expected<std::shared_ptr<HttpJwtProvider>, WsError> create(
        std::string refresh_url, std::string bearer, HttpJwtOptions options = {});
    ~HttpJwtProvider() override;
    boost::asio::awaitable<TokenResult> get_token() override;
    boost::asio::awaitable<TokenResult> force_refresh() override;

    struct Impl;

  private:
    explicit HttpJwtProvider(std::unique_ptr<Impl> impl);
    std::shared_ptr<Impl> impl_;
};

namespace detail {
// The refresh reply {token, expiresIn}: both required, once each; expiresIn a non-negative
// integer. Exposed for the fuzz target.
[[nodiscard]] tl::expected<std::pair<std::string, std::uint64_t>, std::string> decode_refresh(
    std::string_view body);
}  // namespace detail

}  // namespace rmm_commandws::jwt

namespace rmm_commandws {
using jwt::HttpJwtProvider;
using jwt::JwtProvider;
}  // namespace rmm_commandws
