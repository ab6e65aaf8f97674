#include "rmm_synthetic/api.hpp"

#include <rmm_base/log.hpp>
#include <rmm_base/rt/blocking_job.hpp>

namespace rmm_synthetic::api {

namespace http = rmm_base::http;

namespace {

// One warning when the token will travel in the clear: plain http to a host that is not
// loopback. The host is named without any user-info of the URL.
void warn_if_unencrypted(const std::string& base_url) {
    const auto parts = http::parse_url(base_url);
    if (!parts || parts->scheme != "http" || http::may_send_token(base_url)) return;
    rmm_base::log::warn("rmm_synthetic::api",
                        "synthetic-check configuration is fetched over plain http; the bearer "
                        "token travels unencrypted",
                        {{"event", "synthetic.client.plain_http"}, {"host", parts->host}});
}

}  // namespace

tl::expected<ConfigClient, RmmError> ConfigClient::create(std::string base_url,
                                                          std::shared_ptr<TokenProvider> tokens,
                                                          ConfigClientOptions options) {
    http::ClientOptions o;
    o.timeout = options.request_timeout;
    o.connect_timeout = options.connect_timeout;
    o.user_agent = std::string(kUserAgent);
    o.follow_redirects = false;
    o.max_body_bytes = kMaxConfigBodyBytes;
    auto client = http::Client::create(std::move(o));
    if (!client)
        return tl::unexpected(
            RmmError::script_error("synthetic: build client: " + client.error().message()));
    warn_if_unencrypted(base_url);
    return ConfigClient(std::move(base_url), std::move(tokens), std::move(*client));
}

std::string ConfigClient::checks_url(const std::string& agent_id) const {
    return http::control_plane_url(base_url_, {"remote", "agents", agent_id, "synthetic-checks"});
}

boost::asio::awaitable<tl::expected<types::BackendChecksResponse, RmmError>>
ConfigClient::fetch_checks(std::string agent_id) const {
    using Result = tl::expected<types::BackendChecksResponse, RmmError>;
    const std::string url = checks_url(agent_id);
    auto token_op = tokens_->get_token();
    auto token = co_await std::move(token_op);
    if (!token) co_return Result(tl::unexpected(std::move(token.error())));

    struct Sent {
        tl::expected<http::Response, http::HttpError> response;
    };
    auto job = [client = client_, url, t = std::move(*token)]() mutable {
        Sent s{client.send(http::Request::get(url).with_bearer(std::move(t)))};
        return s;
    };
    auto op = rmm_base::rt::run_blocking_job(std::move(job));
    auto done = co_await std::move(op);
    if (!done)
        co_return Result(
            tl::unexpected(RmmError::script_error("synthetic: fetch: " + done.error())));
    auto& sent = done->response;
    if (!sent) {
        const auto& e = sent.error();
        if (auto head = e.head_status()) {
            if (*head < 200 || *head > 299)
                co_return Result(tl::unexpected(
                    RmmError::script_error("synthetic: fetch status " + http::status_text(*head))));
            co_return Result(
                tl::unexpected(RmmError::script_error("synthetic: fetch json: " + e.message())));
        }
        // A body past the cap arrived with its head: it could not be read in full.
        if (e.kind() == http::ErrorKind::TooLarge)
            co_return Result(
                tl::unexpected(RmmError::script_error("synthetic: fetch json: " + e.message())));
        co_return Result(
            tl::unexpected(RmmError::script_error("synthetic: fetch: " + e.message())));
    }
    if (!sent->is_success())
        co_return Result(tl::unexpected(
            RmmError::script_error("synthetic: fetch status " + http::status_text(sent->status))));
    auto decoded = types::decode_checks_response(sent->body);
    if (!decoded)
        co_return Result(
            tl::unexpected(RmmError::script_error("synthetic: fetch json: " + decoded.error())));
    co_return Result(std::move(*decoded));
}

}  // namespace rmm_synthetic::api
