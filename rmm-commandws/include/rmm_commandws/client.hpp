// The command websocket client: settings, shared state, request facade, reconnect loop.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include <rmm_agent_api/time_source.hpp>
#include <rmm_base/log_budget.hpp>
#include <rmm_base/rt.hpp>

#include "rmm_commandws/correlation.hpp"
#include "rmm_commandws/dispatcher.hpp"
#include "rmm_commandws/error.hpp"
#include "rmm_commandws/heartbeat.hpp"
#include "rmm_commandws/jwt.hpp"
#include "rmm_commandws/types.hpp"
#include "rmm_commandws/writer.hpp"

namespace rmm_commandws::client {

#ifndef VELTRANE_CONTROL_PLANE_HOST
#define VELTRANE_CONTROL_PLANE_HOST ""
#endif
// "wss://" on the control-plane host (a build setting) with the relay path.
inline constexpr std::string_view kDefaultUrl =
    "wss://" VELTRANE_CONTROL_PLANE_HOST "/api/v2/relay/agent";

struct ClientConfig {
    std::string url = std::string(kDefaultUrl);
    std::uint64_t backoff_initial_ms = 250;
    std::uint64_t backoff_max_ms = 5000;
    std::size_t outbound_capacity = 1024;  // at least 1
    bool compression = true;
    // A connection that ends sooner than this after it came up counts as a failed attempt
    // for the reconnect delay: the delay goes on growing instead of starting again at
    // `backoff_initial_ms`, so a server that closes every connection at once is not dialled
    // again and again. 0: every connection that came up starts the delay again.
    std::uint64_t stable_session_ms = 10000;

    static ClientConfig defaults() { return {}; }
};

// The daemon's settings: the defaults, `url` from VELTRANE_RELAY_URL when set, a five-minute
// ceiling, compression exactly when VELTRANE_WS_DEFLATE is "1" or "true" (any case).
// `getenv` is injectable for tests.
ClientConfig client_config_from_env(
    const std::function<std::optional<std::string>(const char*)>& getenv = {});

// Timing and trust knobs with the production values as defaults (tests shorten them).
struct ClientTuning {
    std::chrono::milliseconds ping_interval{std::chrono::seconds(30)};
    heartbeat::SchedulerPeriods heartbeat_periods{};
    // Bound on connect + TLS + upgrade.
    std::chrono::milliseconds handshake_timeout{std::chrono::seconds(30)};
    // An extra trusted root (PEM) beside the embedded public roots.
    std::optional<std::string> extra_root_pem;
    // Time `ClientHandle::shutdown` waits for the reconnect task.
    std::chrono::milliseconds shutdown_grace{std::chrono::seconds(5)};
    // The bound on the records that the server's frames give (one per frame: frame_recv,
    // json_decode, orphan_response, binary_frame, dispatch_err), per event, over all the
    // client's connections; what it leaves out is told once its window has ended (checked
    // once a window) and when the client ends.
    rmm_base::log::RecordBudget::Limits peer_records{};
    // The clock the reconnect delay is waited on and a connection's life is measured by (its
    // monotonic time; see `stable_session_ms`).
    const rmm_agent_api::TimeSource* time = &rmm_agent_api::system_time();
};

// Shared client state: the correlation map, the client's cancellation token and the slot
// holding the newest connection's sender.
class InnerInbox {
  public:
    InnerInbox() = default;
    const CorrelationMap& correlation() const noexcept { return correlation_; }
    const rmm_base::rt::CancellationToken& shutdown_token() const noexcept { return shutdown_; }
    // A clone of the stored sender; nothing before the first connection.
    std::optional<OutboundSender> current_tx() const;
    void set_tx(OutboundSender tx);

  private:
    CorrelationMap correlation_;
    rmm_base::rt::CancellationToken shutdown_;
    mutable std::mutex mu_;
    std::optional<OutboundSender> tx_;
};

// Request/response facade.
class ClientApi {
  public:
    ClientApi(std::shared_ptr<InnerInbox> inbox, std::chrono::milliseconds timeout)
        : inbox_(std::move(inbox)), timeout_(timeout) {}
    // Sends a "request" frame and waits (for the time limit, counted from when the frame was
    // queued) for its response's payload. ChannelClosed, CorrelationTimeout, RequestCancelled.
    boost::asio::awaitable<tl::expected<Json, WsError>> request(std::string action,
                                                                Json data) const;

  private:
    std::shared_ptr<InnerInbox> inbox_;
    std::chrono::milliseconds timeout_;
};

// The base URL with `token` appended to its query, form-encoded.
[[nodiscard]] tl::expected<std::string, WsError> build_url(std::string_view base,
                                                           std::string_view token);

class ClientHandle {
  public:
    const std::shared_ptr<InnerInbox>& inbox() const noexcept { return inbox_; }
    // Cancels the client's token and waits for the reconnect task, at most the grace (5 s).
    boost::asio::awaitable<void> shutdown();

  private:
    friend class WsClient;
    ClientHandle(std::shared_ptr<InnerInbox> inbox, rmm_base::rt::TaskHandle<void> task,
                 std::chrono::milliseconds grace)
        : inbox_(std::move(inbox)), task_(std::move(task)), grace_(grace) {}
    std::shared_ptr<InnerInbox> inbox_;
    rmm_base::rt::TaskHandle<void> task_;
    std::chrono::milliseconds grace_;
};

class WsClient {
  public:
    WsClient(ClientConfig config, std::shared_ptr<JwtProvider> jwt,
             std::shared_ptr<heartbeat::HeartbeatPayloadBuilder> heartbeat_builder,
             std::shared_ptr<CommandDispatcher> dispatcher, ClientTuning tuning = {});
    ~WsClient();
    WsClient(WsClient&&) noexcept;
    WsClient& operator=(WsClient&&) noexcept;

    const std::shared_ptr<InnerInbox>& inbox() const noexcept;
    // Starts the reconnect loop as one task and returns at once.
    static ClientHandle spawn(WsClient client, const rmm_base::rt::Executor& ex);
    // The reconnect loop (ends once the client's token is cancelled).
    boost::asio::awaitable<void> run();
    // One connection's life: fails only when no connection was established.
    boost::asio::awaitable<tl::expected<void, WsError>> run_once();

    struct Impl;

  private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace rmm_commandws::client

namespace rmm_commandws {
using client::ClientApi;
using client::ClientConfig;
using client::ClientHandle;
using client::InnerInbox;
using client::WsClient;
}  // namespace rmm_commandws
