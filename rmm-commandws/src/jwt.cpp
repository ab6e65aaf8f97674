// The refreshing bearer-token provider.
#include "rmm_commandws/jwt.hpp"

#include <mutex>

#include <rmm_base/http.hpp>
#include <rmm_base/json.hpp>
#include <rmm_base/log.hpp>
#include <rmm_base/rt.hpp>

#include "url_rules.hpp"

namespace rmm_commandws::jwt {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kMinLifetime = std::chrono::seconds(60);
constexpr const char* kUserAgent = "veltrane-agent-server/1.0";
constexpr std::string_view kTarget = "rmm_commandws::jwt";

std::string reason_phrase(long status) {
    const auto phrase = rmm_base::http::reason_phrase(status);
    return phrase.empty() ? std::string("<unknown status code>") : std::string(phrase);
}

}  // namespace

namespace detail {

// {token, expiresIn}: both required, once each; expiresIn a non-negative integer.
tl::expected<std::pair<std::string, std::uint64_t>, std::string> decode_refresh(
    std::string_view body) {
    auto parsed = rmm_base::json::parse_strict(body);
    if (!parsed) return tl::unexpected(parsed.error().to_string());
    if (!parsed->is_object())
        return tl::unexpected(std::string("invalid type: expected struct RefreshResp"));
    auto tok = parsed->find("token");
    if (tok == parsed->end()) return tl::unexpected(std::string("missing field `token`"));
    if (!tok->is_string())
        return tl::unexpected(std::string("invalid type for `token`: expected a string"));
    auto exp = parsed->find("expiresIn");
    if (exp == parsed->end()) return tl::unexpected(std::string("missing field `expiresIn`"));
    auto secs = rmm_base::json::get_int<std::uint64_t>(*exp);
    if (!secs)
        return tl::unexpected("invalid value for `expiresIn`: " +
                              std::string(rmm_base::json::to_string(secs.error())));
    return std::make_pair(tok->get<std::string>(), *secs);
}

}  // namespace detail

bool CachedJwt::is_stale(Clock::time_point now) const {
    Clock::duration elapsed;
    if (now >= expiry) {
        elapsed = lifetime;
    } else {
        const Clock::duration remaining = expiry - now;
        elapsed = lifetime > remaining ? lifetime - remaining : Clock::duration::zero();
    }
    const double life_s = std::max(1.0, std::chrono::duration<double>(lifetime).count());
    return std::chrono::duration<double>(elapsed).count() / life_s >= 0.8;
}

struct HttpJwtProvider::Impl {
    Impl(std::string u, std::string b, rmm_base::http::Client c,
         std::function<Clock::time_point()> clk)
        : url(std::move(u)), bearer(std::move(b)), client(std::move(c)), clock(std::move(clk)) {}
    std::string url;
    std::string bearer;
    rmm_base::http::Client client;
    std::function<Clock::time_point()> clock;
    std::mutex mu;  // held only to read or replace the cache
    std::optional<CachedJwt> cache;

    // Blocking; runs on the blocking pool.
    tl::expected<CachedJwt, WsError> refresh_blocking() const {
        auto resp = client.send(rmm_base::http::Request::post_empty(url).with_bearer(bearer));
        if (!resp) return tl::unexpected(WsError::jwt_refresh("POST: " + resp.error().to_string()));
        if (!resp->is_success())
            return tl::unexpected(WsError::jwt_refresh("refresh endpoint returned status " +
                                                       std::to_string(resp->status) + " " +
                                                       reason_phrase(resp->status)));
        auto decoded = detail::decode_refresh(resp->body);
        if (!decoded) return tl::unexpected(WsError::jwt_refresh("decode: " + decoded.error()));
        const Clock::duration lifetime = std::max<Clock::duration>(
            std::chrono::seconds(decoded->second > 1'000'000'000ull ? 1'000'000'000ull
                                                                    : decoded->second),
            kMinLifetime);
        return CachedJwt{std::move(decoded->first), clock() + lifetime, lifetime};
    }
};

namespace {

boost::asio::awaitable<TokenResult> refresh_and_store(std::shared_ptr<HttpJwtProvider::Impl> impl) {
    auto job = [impl] { return impl->refresh_blocking(); };
    auto fetched = co_await rmm_base::rt::spawn_blocking(job);
    if (!fetched) {
        TokenResult r(tl::unexpected(fetched.error()));
        co_return r;
    }
    std::string token = fetched->token;
    {
        std::lock_guard lk(impl->mu);
        impl->cache = std::move(*fetched);
    }
    TokenResult r(std::move(token));
    co_return r;
}

}  // namespace

tl::expected<std::shared_ptr<HttpJwtProvider>, WsError> HttpJwtProvider::create(
    std::string refresh_url, std::string bearer, HttpJwtOptions options) {
    if (auto host = rmm_commandws::detail::plain_remote_host(refresh_url, "http")) {
        rmm_base::log::warn(kTarget, "bearer token travels unencrypted over plain http://",
                            {{"event", "commandws.jwt.plain_http"}, {"host", *host}});
    }
    rmm_base::http::ClientOptions o;
    o.timeout = options.timeout;
    o.user_agent = kUserAgent;
    o.ca_file = options.ca_file;
    auto client = rmm_base::http::Client::create(std::move(o));
    if (!client) return tl::unexpected(WsError::jwt_refresh(client.error().to_string()));
    const rmm_agent_api::TimeSource* time = options.time;
    auto clock = std::function<Clock::time_point()>([time] { return time->monotonic(); });
    auto impl = std::make_unique<Impl>(std::move(refresh_url), std::move(bearer),
                                       std::move(*client), std::move(clock));
    return std::shared_ptr<HttpJwtProvider>(new HttpJwtProvider(std::move(impl)));
}

HttpJwtProvider::HttpJwtProvider(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpJwtProvider::~HttpJwtProvider() = default;

boost::asio::awaitable<TokenResult> HttpJwtProvider::get_token() {
    auto impl = impl_;
    {
        std::lock_guard lk(impl->mu);
        const auto now = impl->clock();
        if (impl->cache && !impl->cache->is_stale(now) && now < impl->cache->expiry) {
            TokenResult r(impl->cache->token);
            co_return r;
        }
    }
    auto r = co_await refresh_and_store(impl);
    co_return r;
}

boost::asio::awaitable<TokenResult> HttpJwtProvider::force_refresh() {
    auto impl = impl_;
    auto r = co_await refresh_and_store(impl);
    co_return r;
}

}  // namespace rmm_commandws::jwt
