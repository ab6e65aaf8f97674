#include "rmm_commandws/token_providers.hpp"

namespace rmm_commandws::jwt {
namespace {

boost::asio::awaitable<AdapterResult> adapt(std::shared_ptr<JwtProvider> inner) {
    TokenResult r = co_await inner->get_token();
    if (r) {
        AdapterResult ok(std::move(*r));
        co_return ok;
    }
    AdapterResult err(
        tl::unexpected(rmm_common::error::RmmError::script_error("jwt: " + r.error().to_string())));
    co_return err;
}

}  // namespace

boost::asio::awaitable<TokenResult> NullJwtProvider::get_token() {
    TokenResult r(tl::unexpected(WsError{WsError::Kind::JwtRefresh, kReason}));
    co_return r;
}

boost::asio::awaitable<TokenResult> NullJwtProvider::force_refresh() {
    TokenResult r = co_await get_token();
    co_return r;
}

boost::asio::awaitable<TokenResult> StaticJwtProvider::get_token() {
    TokenResult r(token_);
    co_return r;
}

boost::asio::awaitable<TokenResult> StaticJwtProvider::force_refresh() {
    TokenResult r(token_);
    co_return r;
}

boost::asio::awaitable<AdapterResult> JwtTokenProviderAdapter::get_token() const {
    AdapterResult r = co_await adapt(inner_);
    co_return r;
}

boost::asio::awaitable<AdapterResult> SyntheticTokenAdapter::get_token() const {
    AdapterResult r = co_await adapt(inner_);
    co_return r;
}

}  // namespace rmm_commandws::jwt
