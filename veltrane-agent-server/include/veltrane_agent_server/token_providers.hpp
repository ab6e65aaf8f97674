// Bearer-token providers for the command websocket and the two token adapters used by the
// script API client and the synthetic-check configuration client.
//
// `JwtProvider` and `WsError` mirror the command-websocket component's interface; when that
// component joins the build these types are taken from it and the providers below
// implement its interface unchanged.
#pragma once

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include <rmm_common/error.hpp>

namespace veltrane_agent_server::cli::daemon {

// Command-websocket error of kind JwtRefresh: "jwt refresh failed: {}".
struct WsError {
    enum class Kind { JwtRefresh };
    Kind kind = Kind::JwtRefresh;
    std::string text;
    std::string to_string() const { return "jwt refresh failed: " + text; }
};

using TokenResult = tl::expected<std::string, WsError>;

class JwtProvider {
public:
    virtual ~JwtProvider() = default;
    virtual boost::asio::awaitable<TokenResult> get_token() = 0;
    virtual boost::asio::awaitable<TokenResult> force_refresh() = 0;
};

// No bootstrap token: every request fails.
class NullJwtProvider final : public JwtProvider {
public:
    static constexpr const char* kReason = "no bootstrap token \u2014 run `veltrane-agent-server enroll` first";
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
    explicit JwtTokenProviderAdapter(std::shared_ptr<JwtProvider> inner) : inner_(std::move(inner)) {}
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

}  // namespace veltrane_agent_server::cli::daemon
