// A scripted stand-in for the control plane's command websocket, for tests.
//
// Listens on 127.0.0.1 (ephemeral port) with its own io_context thread and serves the
// websocket at `/api/v2/relay/agent` (other paths get 404). Every TCP accept and every
// upgrade request is recorded (refused ones too), and so is every frame the client sends
// (text, binary, ping, close). It can answer heartbeats with heartbeat responses and
// requests with correlated responses, refuse the upgrade with an HTTP status, close right
// after the handshake, accept permessage-deflate, and push text, binary or close frames.
//
//   rmm_testing::FakeRelayWs relay;
//   relay.set_answer_requests(true);
//   ... client with relay.url() ...
//   relay.wait_until([&] { return relay.text_frames().size() >= 2; }, 5s);
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace rmm_testing {

struct RelayUpgrade {
    std::string target;  // path and query as sent
    std::vector<std::pair<std::string, std::string>> headers;
    std::chrono::steady_clock::time_point at;
    // The first header of that name (case-insensitive).
    std::optional<std::string> header(std::string_view name) const;
    // How many headers of that name were sent.
    std::size_t header_count(std::string_view name) const;
};

struct RelayFrame {
    enum class Kind { Text, Binary, Ping, Close };
    Kind kind = Kind::Text;
    std::string data;                         // text/binary payload, ping payload, close reason
    std::optional<std::uint16_t> close_code;  // Close: the code, when the frame had one
    std::size_t connection = 0;               // 1-based number of the websocket session
    std::chrono::steady_clock::time_point at;
};

class FakeRelayWs {
  public:
    // Binds 127.0.0.1:0 and starts serving at once.
    FakeRelayWs();
    ~FakeRelayWs();
    FakeRelayWs(const FakeRelayWs&) = delete;
    FakeRelayWs& operator=(const FakeRelayWs&) = delete;

    std::uint16_t port() const;
    // "ws://127.0.0.1:{port}/api/v2/relay/agent".
    std::string url() const;

    // Starts a TLS front on another 127.0.0.1 port that presents `chain_pem` (leaf first)
    // with `key_pem` and relays the decrypted bytes to the websocket server; returns that
    // port. Throws std::runtime_error when the files cannot be loaded.
    std::uint16_t start_tls_front(const std::string& chain_pem_path,
                                  const std::string& key_pem_path);

    // --- behaviour (takes effect for later connections / frames) ---
    // Answer every "heartbeat_*" text frame with {"type":"heartbeat_response","payload":…}.
    void set_heartbeat_responses(bool on, std::string payload_json = "{}");
    // Answer every "request" frame with {"type":"response","payload":…,"correlationId":id}
    // after `delay`; `payload_json` empty sends no payload.
    void set_answer_requests(bool on, std::string payload_json = R"({"ok":true})",
                             std::chrono::milliseconds delay = std::chrono::milliseconds(0));
    // Refuse upgrades with this HTTP status (0: accept).
    void set_reject_status(unsigned status);
    // Close each connection (code 1000) right after the handshake.
    void set_close_after_accept(bool on);
    // Accept the permessage-deflate offer.
    void set_deflate(bool on);

    // --- actions on the newest open session; false when none is open ---
    bool send_text(std::string text);
    // Sends `text` as one text message in frames of the given sizes in turn, the last size
    // repeated for what remains (the last frame may be shorter); no sizes: one frame,
    // however long.
    bool send_text_frames(std::string text, std::vector<std::size_t> frame_bytes);
    bool send_binary(std::string data);
    bool send_close(std::optional<std::uint16_t> code = 1000, std::string reason = {});
    // Drops the TCP connection of the newest session without a close frame.
    bool drop();

    // --- records ---
    std::vector<std::chrono::steady_clock::time_point> accept_times() const;
    std::vector<RelayUpgrade> upgrades() const;
    // Upgrades that were accepted (websocket sessions), in order.
    std::size_t sessions() const;
    std::size_t open_sessions() const;
    std::vector<RelayFrame> frames() const;
    // Text frames only, as text.
    std::vector<std::string> text_frames() const;
    // The response headers of the newest accepted upgrade.
    std::vector<std::pair<std::string, std::string>> last_response_headers() const;
    void clear();

    // Polls `pred` until it holds or `timeout` passes; returns the last value.
    bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout) const;

    // Stops accepting, closes open sessions, joins the server thread and releases every
    // session and pending answer. Idempotent; afterwards the actions return false and
    // open_sessions() is 0, the records stay readable.
    void stop();

    struct Impl;

  private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace rmm_testing
