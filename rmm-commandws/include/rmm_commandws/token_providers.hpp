// The fixed bearer-token providers of the command websocket (no token, the bootstrap token)
// and the two token adapters used by the script API client and the synthetic-check
// configuration client.
#pragma once

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include <rmm_common/error.hpp>

#include "rmm_commandws/jwt.hpp"

namespace rmm_commandws::jwt {

// No bootstrap token: every request fails.
class NullJwtProvider final : public JwtProvider {
  public:
    static constexpr const char* kReason =
        "no bootstrap token \u2014 run `veltrane-agent-server enroll` first";
    boost::asio::awaitable<TokenResult> get_token() override;
    boost::asio::awaitable<TokenResult> force_refresh() override;
};

// The bootstrap token, never refreshed.
class StaticJwtProvider final : public JwtProvider {
  public:
    explicit StaticJwtProvider(std::string token) : token_(std::move(token)) {}
    boost::asio::awaitable<TokenResult> get_token() override;
    boost::asio::awaitable<TokenResult> force_refresh() override;

  private:
    std::string token_;
};

using AdapterResult = tl::expected<std::string, rmm_common::error::RmmError>;

// The script API client's token provider over the shared JwtProvider: an error `e`
// becomes a script error "jwt: {e}". Never forces a refresh.
class JwtTokenProviderAdapter {
  public:
    explicit JwtTokenProviderAdapter(std::shared_ptr<JwtProvider> inner)
        : inner_(std::move(inner)) {}
    boost::asio::awaitable<AdapterResult> get_token() const;

  private:
    std::shared_ptr<JwtProvider> inner_;
};

// The synthetic-check configuration client's token provider; same mapping.
class SyntheticTokenAdapter {
  public:
    explicit SyntheticTokenAdapter(std::shared_ptr<JwtProvider> inner) : inner_(std::move(inner)) {}
    boost::asio::awaitable<AdapterResult> get_token() const;

  private:
    std::shared_ptr<JwtProvider> inner_;
};

}  // namespace rmm_commandws::jwt

namespace rmm_commandws {
using jwt::NullJwtProvider;
using jwt::StaticJwtProvider;
}  // namespace rmm_commandws
