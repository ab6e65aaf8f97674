// The NATS link: a client of the NATS protocol carried over a websocket (ws:// or wss://),
// with automatic reconnection, subscription replay and nonce authentication from a NATS
// user credentials file.
//
//   auto client = co_await NatsClient::connect({url, tenant_id, agent_id, creds_path});
//   if (!client) { log the error; }
//   co_await client->publish_raw(subject, payload);       // queued, written, returns
//   auto sub = co_await client->subscribe_commands();
//   while (auto msg = co_await sub->next()) { ... }       // nullopt: the stream ended
//
// A NatsClient is a cheap handle (shared state inside): copy it into every task that
// publishes. The connection lasts as long as any copy.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "rmm_nats_transport/error.hpp"
#include "rmm_nats_transport/pinning.hpp"

namespace rmm_nats_transport {

using Bytes = std::vector<std::uint8_t>;

struct NatsClientConfig {
    std::string url;
    std::string tenant_id;
    std::string agent_id;
    std::optional<std::filesystem::path> creds_path;
};

// The client's own settings; the defaults are the production values.
struct ClientSettings {
    // Covers name resolution, TCP, TLS, the websocket upgrade and the NATS handshake.
    std::chrono::milliseconds connect_timeout{5000};
    std::chrono::milliseconds ping_interval{60000};
    // Unanswered pings after which the link is stale (dropped and re-established).
    unsigned max_pings_out = 2;
    // Outgoing command queue (publishers wait while it is full).
    std::size_t outgoing_queue = 2048;
    // Messages buffered per subscription; beyond it new messages are dropped (with a warning).
    std::size_t subscription_buffer = 65536;
    // Upper bound of the delay between reconnection attempts.
    std::chrono::milliseconds max_reconnect_delay{4000};
    // A session the server ends sooner than this after its handshake counts as a failed
    // attempt: the delay before the next one goes on growing instead of starting again at
    // nothing, so a server that drops every session at once is not called again and again.
    std::chrono::milliseconds stable_session{10000};
    // wss:// only: the pins and pinned host names (default: the build settings) and the
    // trust anchors (default: the operating system's store).
    std::optional<std::vector<pinning::Pin>> pins;
    std::optional<std::vector<std::string>> pinned_hosts;
    pinning::TrustAnchors trust_anchors;
    // wss:// only: skip the pin check (chain and host name are still validated); the
    // daemon takes it from pinning::kDisablePinningEnv through pinning::bypass_from_text.
    bool pinning_bypass = false;
};

// The delay before the n-th consecutive reconnection attempt: 0 for n <= 1, otherwise the
// smaller of 2^(n-1) ms and `cap`.
std::chrono::milliseconds reconnect_delay(unsigned attempt, std::chrono::milliseconds cap);

// The delay actually waited: `reconnect_delay`, and from the 4 ms step on spread by a
// uniform ±20 % so that agents that lost one server together do not come back in lockstep.
// `unit` is a uniform draw from [0, 1).
std::chrono::microseconds jittered_reconnect_delay(unsigned attempt, std::chrono::milliseconds cap,
                                                   double unit);

struct Message {
    std::string subject;
    std::optional<std::string> reply;
    Bytes payload;
};

namespace detail {
class Core;
struct SubState;
}  // namespace detail

class NatsClient;

// A subscription's message stream. Dropping it unsubscribes.
class Subscription {
  public:
    Subscription(Subscription&&) noexcept;
    Subscription& operator=(Subscription&&) noexcept;
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;
    ~Subscription();

    // The next message in arrival order; nothing once the stream has ended.
    boost::asio::awaitable<std::optional<Message>> next();
    const std::string& subject() const noexcept;
    // Messages dropped so far because the buffer was full.
    std::uint64_t dropped() const noexcept;

  private:
    friend class detail::Core;
    friend class NatsClient;
    Subscription(std::shared_ptr<detail::Core> core, std::shared_ptr<detail::SubState> state);
    std::shared_ptr<detail::Core> core_;
    std::shared_ptr<detail::SubState> state_;
};

class NatsClient {
  public:
    // Checks the ids, makes the first connection (one attempt) and returns the handle; the
    // errors are Config (invalid id) and Connect.
    static boost::asio::awaitable<tl::expected<NatsClient, NatsTransportError>> connect(
        NatsClientConfig config, ClientSettings settings = {});

    // Queues the message (waiting while the queue is full or the link is down) and waits
    // until it was written. Errors: Publish (bad subject, payload over the server's maximum,
    // client shut down). A message queued under one session's limit that the session it would
    // go out in does not take fails the same way, unsent. The messages of a write that failed
    // (the link ended) are sent again together, followed by one PING, in the next session, and
    // nothing else goes out until the server has answered that PING; when the link ends
    // before the answer, they all fail ("not delivered: ...").
    boost::asio::awaitable<tl::expected<void, NatsTransportError>> publish_raw(std::string subject,
                                                                               Bytes payload) const;
    boost::asio::awaitable<tl::expected<void, NatsTransportError>> publish(std::string subject,
                                                                           Bytes payload) const {
        return publish_raw(std::move(subject), std::move(payload));
    }

    // Subscribes and returns once the server has the subscription (or, while the link is
    // down, once the subscription will be made at the next connection).
    boost::asio::awaitable<tl::expected<Subscription, NatsTransportError>> subscribe(
        std::string subject) const;
    // "tenant.{tenant_id}.agent.{agent_id}.cmd.>"
    boost::asio::awaitable<tl::expected<Subscription, NatsTransportError>> subscribe_commands()
        const;

    const NatsClientConfig& config() const noexcept { return config_; }
    // The largest payload the server accepts (from its INFO), held to 64 MiB at most
    // (protocol::usable_max_payload).
    std::int64_t max_payload() const noexcept;

  private:
    struct Handle;
    NatsClient(NatsClientConfig config, std::shared_ptr<Handle> handle)
        : config_(std::move(config)), handle_(std::move(handle)) {}
    NatsClientConfig config_;
    std::shared_ptr<Handle> handle_;
};

// Nothing when `value` is a usable subject token (not empty; no '.', '*', '>' or white
// space); otherwise Config "{name} is not a valid NATS subject token: {quoted value}".
[[nodiscard]] tl::expected<void, NatsTransportError> validate_subject_token(std::string_view value,
                                                                            std::string_view name);

// The trimmed text between the first `start` marker and the next `end` marker.
std::optional<std::string> between(std::string_view contents, std::string_view start,
                                   std::string_view end);
// (user JWT, NKEY seed) from a NATS user credentials file's text.
std::optional<std::pair<std::string, std::string>> parse_creds_file(std::string_view contents);

// The user JWT and the nonce signature (URL-safe Base64, no padding) from the credentials
// file; the error is the authentication failure's text. Reads the file on the calling
// thread (the client calls it on the blocking pool).
struct AuthAnswer {
    std::string jwt;
    std::string sig;
};
[[nodiscard]] tl::expected<AuthAnswer, std::string> answer_nonce_from_creds(
    const std::filesystem::path& creds_path, std::string_view nonce);

}  // namespace rmm_nats_transport
