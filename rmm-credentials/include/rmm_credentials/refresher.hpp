// The NATS credential refresher: fetches the NATS user JWT and NKEY seed from the control
// plane with the agent's bearer token, writes them atomically to the NATS credentials file
// and keeps them fresh with a background worker.
//
//   auto p = NatsJwtProvider::create(std::move(cfg));          // shared handle or error text
//   auto first = co_await (*p)->refresh_once();                 // before connecting
//   auto worker = spawn_refresh_worker(ex, *p);                 // runs until the process ends
#pragma once

#include <rmm_agent_api/time_source.hpp>
#include <rmm_base/rt/task.hpp>
#include <rmm_base/time.hpp>

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rmm_credentials::nats_jwt {

// The refresher's settings. The bearer token is overwritten with zeros when the settings
// are destroyed.
struct NatsJwtConfig {
    std::string api_base_url;
    std::string agent_id;
    std::string bearer_token;
    std::filesystem::path creds_path = "/var/opt/veltrane/agent-server/nats.creds";

    NatsJwtConfig() = default;
    NatsJwtConfig(std::string base, std::string agent, std::string token,
                  std::filesystem::path path);
    NatsJwtConfig(const NatsJwtConfig&) = default;
    NatsJwtConfig(NatsJwtConfig&&) noexcept = default;
    NatsJwtConfig& operator=(const NatsJwtConfig&) = default;
    NatsJwtConfig& operator=(NatsJwtConfig&&) noexcept = default;
    ~NatsJwtConfig();
};

// Periods of the refresher; the defaults are the production values.
struct RefreshTiming {
    std::chrono::milliseconds http_timeout{15'000};
    // The next refresh is this long before the expiry…
    std::chrono::milliseconds lead{std::chrono::hours(8)};
    // …but never sooner than this after the previous one (also the delay with no state).
    std::chrono::milliseconds floor{60'000};
    // Wait after an ordinary (transient or fatal) failure.
    std::chrono::milliseconds error_retry{60'000};
    // Re-authentication back-off after a refusal: doubled per attempt up to the cap.
    std::chrono::milliseconds reauth_initial{5'000};
    std::chrono::milliseconds reauth_max{300'000};
    // The clock the next refresh is planned on (its wall time, against the token's expiry).
    const rmm_agent_api::TimeSource* time = &rmm_agent_api::system_time();
};

enum class RefreshErrorKind : std::uint8_t { Unauthorized, Transient, Fatal };

struct RefreshError {
    RefreshErrorKind kind = RefreshErrorKind::Fatal;
    std::string text;
    // "unauthorized: {text}", "transient: {text}" or "fatal: {text}".
    std::string to_string() const;
};

// The endpoint's answer.
struct TokenResponse {
    std::string jwt;
    std::string seed;
    std::string expires_at;
    std::vector<std::string> subject_schemes;

    // Strict decoding (duplicate keys refused; unknown keys ignored); the error is the
    // JSON reader's text.
    [[nodiscard]] static tl::expected<TokenResponse, std::string> decode(std::string_view body);
};

// The result of the last successful fetch (the seed is never kept).
struct TokenState {
    std::string user_jwt;
    std::vector<std::string> subject_schemes;
    rmm_base::time::TimePoint expiry;
};

// The credentials file text in the decorated user-credentials format.
std::string creds_file_text(std::string_view jwt, std::string_view seed);
// The temporary sibling: the extension replaced by "creds.tmp" ("nats.creds" ->
// "nats.creds.tmp", "creds" -> "creds.creds.tmp").
std::filesystem::path creds_temp_path(const std::filesystem::path& creds_path);
// "401 Unauthorized": the numeric code, a space and the canonical reason phrase.
std::string http_status_text(long status);
// The worker's wait before the next scheduled refresh.
std::chrono::milliseconds refresh_delay(const std::optional<rmm_base::time::TimePoint>& expiry,
                                        rmm_base::time::TimePoint now, const RefreshTiming& timing);

class NatsJwtProvider {
  public:
    // Builds the HTTP client (15 s, no redirects, no User-Agent) and an empty state cell.
    // Error: "failed to build HTTP client: {error}".
    [[nodiscard]] static tl::expected<std::shared_ptr<NatsJwtProvider>, std::string> create(
        NatsJwtConfig config, RefreshTiming timing = {});
    ~NatsJwtProvider();
    NatsJwtProvider(const NatsJwtProvider&) = delete;
    NatsJwtProvider& operator=(const NatsJwtProvider&) = delete;

    // One fetch, file write and state update.
    boost::asio::awaitable<tl::expected<void, RefreshError>> refresh_once();

    // A copy of the state (empty before the first successful refresh).
    std::optional<TokenState> state() const;
    const RefreshTiming& timing() const noexcept;
    const std::filesystem::path& creds_path() const noexcept;

    struct Impl;

  private:
    explicit NatsJwtProvider(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// The worker loop (forever): scheduled refreshes, the re-authentication back-off after a
// refusal, a fixed wait after other failures.
boost::asio::awaitable<void> refresh_worker(std::shared_ptr<NatsJwtProvider> provider);

// Starts `refresh_worker` as a task on `ex`.
rmm_base::rt::TaskHandle<void> spawn_refresh_worker(const rmm_base::rt::Executor& ex,
                                                    std::shared_ptr<NatsJwtProvider> provider);

}  // namespace rmm_credentials::nats_jwt
