#include "rmm_credentials/refresher.hpp"

#include <rmm_base/io_error.hpp>

#include <rmm_base/crypto.hpp>
#include <rmm_base/http.hpp>
#include <rmm_base/json.hpp>
#include <rmm_base/log.hpp>
#include <rmm_base/rt/runtime.hpp>
#include <rmm_base/rt/timer.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <system_error>

namespace rmm_credentials::nats_jwt {
namespace {

constexpr std::string_view kTarget = "rmm_credentials::nats_jwt";

std::string os_error_text(int err) {
    return rmm_base::io_error_text(err);
}

RefreshError make_error(RefreshErrorKind kind, std::string text) {
    return RefreshError{kind, std::move(text)};
}

// Writes the temporary file: created fresh (a left-over file or a symlink in its place must
// decide neither its mode nor its target), mode 0600, flushed to disk.
tl::expected<void, RefreshError> write_temp(const std::filesystem::path& tmp,
                                            std::string_view text) {
    if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) {
        return tl::unexpected(
            make_error(RefreshErrorKind::Fatal, "tmp open: " + os_error_text(errno)));
    }
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return tl::unexpected(
            make_error(RefreshErrorKind::Fatal, "tmp open: " + os_error_text(errno)));
    auto fail = [fd](std::string_view step, int err) {
        ::close(fd);
        return tl::unexpected(
            make_error(RefreshErrorKind::Fatal, std::string(step) + os_error_text(err)));
    };
    if (::fchmod(fd, 0600) != 0) return fail("tmp open: ", errno);
    std::size_t off = 0;
    while (off < text.size()) {
        const ssize_t n = ::write(fd, text.data() + off, text.size() - off);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail("tmp write: ", errno);
        }
        off += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0) return fail("tmp sync: ", errno);
    if (::close(fd) != 0) {
        return tl::unexpected(
            make_error(RefreshErrorKind::Fatal, "tmp sync: " + os_error_text(errno)));
    }
    return {};
}

}  // namespace

NatsJwtConfig::NatsJwtConfig(std::string base, std::string agent, std::string token,
                             std::filesystem::path path)
    : api_base_url(std::move(base)),
      agent_id(std::move(agent)),
      bearer_token(std::move(token)),
      creds_path(std::move(path)) {}

NatsJwtConfig::~NatsJwtConfig() {
    rmm_base::crypto::secure_wipe(bearer_token);
}

std::string RefreshError::to_string() const {
    switch (kind) {
        case RefreshErrorKind::Unauthorized:
            return "unauthorized: " + text;
        case RefreshErrorKind::Transient:
            return "transient: " + text;
        case RefreshErrorKind::Fatal:
            break;
    }
    return "fatal: " + text;
}

tl::expected<TokenResponse, std::string> TokenResponse::decode(std::string_view body) {
    auto parsed = rmm_base::json::parse_strict(body);
    if (!parsed) return tl::unexpected(parsed.error().to_string());
    const auto& j = *parsed;
    if (!j.is_object()) return tl::unexpected(std::string("invalid type: expected an object"));
    TokenResponse out;
    auto req_string = [&](const char* key, std::string& dst) -> tl::expected<void, std::string> {
        auto it = j.find(key);
        if (it == j.end()) return tl::unexpected("missing field `" + std::string(key) + "`");
        if (!it->is_string())
            return tl::unexpected("invalid type for `" + std::string(key) + "`: expected a string");
        dst = it->get<std::string>();
        return {};
    };
    if (auto r = req_string("jwt", out.jwt); !r) return tl::unexpected(r.error());
    if (auto r = req_string("seed", out.seed); !r) return tl::unexpected(r.error());
    if (auto r = req_string("expiresAt", out.expires_at); !r) return tl::unexpected(r.error());
    if (auto it = j.find("subjectSchemes"); it != j.end()) {
        if (!it->is_array())
            return tl::unexpected(
                std::string("invalid type for `subjectSchemes`: expected an array"));
        for (const auto& s : *it) {
            if (!s.is_string()) {
                return tl::unexpected(
                    std::string("invalid type in `subjectSchemes`: expected a string"));
            }
            out.subject_schemes.push_back(s.get<std::string>());
        }
    }
    return out;
}

std::string creds_file_text(std::string_view jwt, std::string_view seed) {
    std::string out;
    out.reserve(jwt.size() + seed.size() + 160);
    out += "-----BEGIN NATS USER JWT-----\n";
    out += jwt;
    out += "\n------END NATS USER JWT------\n\n";
    out += "-----BEGIN USER NKEY SEED-----\n";
    out += seed;
    out += "\n------END USER NKEY SEED------\n";
    return out;
}

std::filesystem::path creds_temp_path(const std::filesystem::path& creds_path) {
    const std::string name = creds_path.filename().string();
    const auto dot = name.rfind('.');
    std::string tmp_name;
    if (dot == std::string::npos || dot == 0) {
        tmp_name = name + ".creds.tmp";
    } else {
        tmp_name = name.substr(0, dot) + ".creds.tmp";
    }
    return creds_path.parent_path() / tmp_name;
}

std::string http_status_text(long status) {
    return rmm_base::http::status_text(status);
}

std::chrono::milliseconds refresh_delay(const std::optional<rmm_base::time::TimePoint>& expiry,
                                        rmm_base::time::TimePoint now,
                                        const RefreshTiming& timing) {
    if (!expiry) return timing.floor;
    const auto refresh_point = *expiry - timing.lead;
    // Whole seconds, truncated toward zero.
    const auto whole = std::chrono::duration_cast<std::chrono::seconds>(refresh_point - now);
    const auto whole_ms = std::chrono::duration_cast<std::chrono::milliseconds>(whole);
    if (whole_ms <= timing.floor) return timing.floor;
    return whole_ms;
}

struct NatsJwtProvider::Impl {
    NatsJwtConfig config;
    RefreshTiming timing;
    rmm_base::http::Client client;
    mutable std::shared_mutex mu;
    std::optional<TokenState> state;
};

NatsJwtProvider::NatsJwtProvider(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
NatsJwtProvider::~NatsJwtProvider() = default;

tl::expected<std::shared_ptr<NatsJwtProvider>, std::string> NatsJwtProvider::create(
    NatsJwtConfig config, RefreshTiming timing) {
    rmm_base::http::ClientOptions opts;
    opts.timeout = timing.http_timeout;
    opts.follow_redirects = false;
    opts.user_agent.clear();
    auto client = rmm_base::http::Client::create(std::move(opts));
    if (!client)
        return tl::unexpected("failed to build HTTP client: " + client.error().to_string());
    auto impl = std::unique_ptr<Impl>(
        new Impl{std::move(config), timing, std::move(*client), {}, std::nullopt});
    return std::shared_ptr<NatsJwtProvider>(new NatsJwtProvider(std::move(impl)));
}

std::optional<TokenState> NatsJwtProvider::state() const {
    std::shared_lock lk(impl_->mu);
    return impl_->state;
}

const RefreshTiming& NatsJwtProvider::timing() const noexcept {
    return impl_->timing;
}
const std::filesystem::path& NatsJwtProvider::creds_path() const noexcept {
    return impl_->config.creds_path;
}

boost::asio::awaitable<tl::expected<void, RefreshError>> NatsJwtProvider::refresh_once() {
    Impl& im = *impl_;
    const std::string url = rmm_base::http::control_plane_url(
        im.config.api_base_url, {"remote", "agents", im.config.agent_id, "nats-creds"});

    auto request = rmm_base::http::Request::post_empty(url).with_bearer(im.config.bearer_token);
    auto send = [&im, request = std::move(request)]() mutable {
        auto r = im.client.send(request);
        if (request.bearer_token) rmm_base::crypto::secure_wipe(*request.bearer_token);
        return r;
    };
    auto sent = co_await rmm_base::rt::spawn_blocking(std::move(send));
    if (!sent)
        co_return tl::unexpected(
            make_error(RefreshErrorKind::Transient, "http: " + sent.error().to_string()));

    const long status = sent->status;
    if (status < 200 || status > 299) {
        std::string text = "http status: " + http_status_text(status);
        RefreshErrorKind kind = RefreshErrorKind::Fatal;
        if (status == 401 || status == 403) {
            kind = RefreshErrorKind::Unauthorized;
        } else if (status >= 500 && status <= 599) {
            kind = RefreshErrorKind::Transient;
        }
        rmm_base::crypto::secure_wipe(sent->body);
        co_return tl::unexpected(make_error(kind, std::move(text)));
    }

    auto decoded = TokenResponse::decode(sent->body);
    rmm_base::crypto::secure_wipe(sent->body);
    if (!decoded)
        co_return tl::unexpected(make_error(RefreshErrorKind::Fatal, "json: " + decoded.error()));
    TokenResponse resp = std::move(*decoded);

    const auto expiry = rmm_base::time::parse_rfc3339(resp.expires_at);
    if (!expiry) {
        rmm_base::crypto::secure_wipe(resp.seed);
        co_return tl::unexpected(make_error(RefreshErrorKind::Fatal,
                                            "parse expiresAt: input is not an RFC 3339 date-time"));
    }

    auto text = std::make_shared<std::string>(creds_file_text(resp.jwt, resp.seed));
    rmm_base::crypto::secure_wipe(resp.seed);

    const std::filesystem::path creds_path = im.config.creds_path;
    const std::filesystem::path tmp = creds_temp_path(creds_path);
    // Writing and renaming block: both run on the blocking pool.
    auto write_job = [text, tmp, creds_path]() -> tl::expected<void, RefreshError> {
        auto w = write_temp(tmp, *text);
        rmm_base::crypto::secure_wipe(*text);
        if (!w) return w;
        if (::rename(tmp.c_str(), creds_path.c_str()) != 0) {
            return tl::unexpected(
                make_error(RefreshErrorKind::Fatal, "rename: " + os_error_text(errno)));
        }
        return {};
    };
    tl::expected<void, RefreshError> written;
    try {
        written = co_await rmm_base::rt::spawn_blocking(std::move(write_job));
    } catch (const std::exception&) {
        written =
            tl::unexpected(make_error(RefreshErrorKind::Fatal, "rename: background task failed"));
    }
    if (!written) co_return tl::unexpected(written.error());

    {
        std::unique_lock lk(im.mu);
        im.state = TokenState{resp.jwt, resp.subject_schemes, *expiry};
    }
    rmm_base::log::info(kTarget, "",
                        {{"event", "nats_jwt.refresh.ok"},
                         {"agent_id", im.config.agent_id},
                         {"expires_at", rmm_base::time::format_rfc3339(*expiry, 0)}});
    co_return tl::expected<void, RefreshError>{};
}

boost::asio::awaitable<void> refresh_worker(std::shared_ptr<NatsJwtProvider> provider) {
    const RefreshTiming timing = provider->timing();
    for (;;) {
        std::optional<rmm_base::time::TimePoint> expiry;
        if (auto st = provider->state()) expiry = st->expiry;
        const auto delay = refresh_delay(
            expiry, std::chrono::time_point_cast<std::chrono::nanoseconds>(timing.time->now()),
            timing);
        co_await rmm_base::rt::sleep(delay);

        auto result = co_await provider->refresh_once();
        if (result) continue;
        if (result.error().kind == RefreshErrorKind::Unauthorized) {
            rmm_base::log::warn(kTarget, "agent creds revoked; re-authenticating immediately",
                                {{"event", "nats_jwt.refresh.unauthorized"},
                                 {"error", result.error().to_string()}});
            auto backoff = timing.reauth_initial;
            for (;;) {
                co_await rmm_base::rt::sleep(backoff);
                auto again = co_await provider->refresh_once();
                if (again) {
                    rmm_base::log::info(kTarget, "", {{"event", "nats_jwt.refresh.reauth_ok"}});
                    break;
                }
                if (again.error().kind == RefreshErrorKind::Unauthorized) {
                    rmm_base::log::warn(kTarget, "",
                                        {{"event", "nats_jwt.refresh.reauth_still_revoked"},
                                         {"error", again.error().to_string()}});
                } else {
                    rmm_base::log::warn(kTarget, "",
                                        {{"event", "nats_jwt.refresh.reauth_err"},
                                         {"error", again.error().to_string()}});
                }
                backoff = std::min(backoff * 2, timing.reauth_max);
            }
            continue;
        }
        rmm_base::log::warn(
            kTarget, "",
            {{"event", "nats_jwt.refresh.err"}, {"error", result.error().to_string()}});
        co_await rmm_base::rt::sleep(timing.error_retry);
    }
}

rmm_base::rt::TaskHandle<void> spawn_refresh_worker(const rmm_base::rt::Executor& ex,
                                                    std::shared_ptr<NatsJwtProvider> provider) {
    return rmm_base::rt::spawn(ex, refresh_worker(std::move(provider)));
}

}  // namespace rmm_credentials::nats_jwt
