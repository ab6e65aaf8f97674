// The NATS client protocol: an incremental parser of what the server sends and the
// encoders of what the client sends. Bytes arrive in arbitrary pieces (an operation may
// span websocket frames and one frame may carry many operations).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

namespace rmm_nats_transport::protocol {

using Bytes = std::vector<std::uint8_t>;

// Longest control line (an operation's first line) accepted from the server.
inline constexpr std::size_t kMaxControlLine = 4096;

struct ServerOp {
    enum class Type : std::uint8_t { Info, Msg, Ping, Pong, Ok, Err };
    Type type = Type::Ping;
    // INFO: the JSON text; -ERR: the error text without its quotes.
    std::string text;
    // MSG and HMSG (an HMSG's header block is dropped; only its payload is kept).
    std::string subject;
    std::uint64_t sid = 0;
    std::optional<std::string> reply;
    Bytes payload;
};

class Parser {
  public:
    explicit Parser(std::size_t max_control_line = kMaxControlLine)
        : max_control_line_(max_control_line) {}

    // Consumes `data` and appends every operation completed by it to `out`. A protocol
    // violation returns its description; the parser must then be reset (the link dropped).
    [[nodiscard]] tl::expected<void, std::string> feed(std::string_view data,
                                                       std::vector<ServerOp>& out);
    void reset();
    // Bytes held for an incomplete operation.
    std::size_t buffered() const noexcept { return buf_.size() - pos_; }

  private:
    [[nodiscard]] tl::expected<void, std::string> parse_control(std::string_view line,
                                                                std::vector<ServerOp>& out);

    std::size_t max_control_line_;
    std::string buf_;
    std::size_t pos_ = 0;
    // Where the search for the next CRLF resumes (relative to pos_).
    std::size_t scan_ = 0;
    // A MSG/HMSG whose payload is awaited.
    bool in_payload_ = false;
    std::size_t header_len_ = 0;
    std::size_t total_len_ = 0;
    ServerOp pending_;
};

// The fields of the server's INFO that the client uses.
struct ServerInfo {
    std::string server_id;
    std::int64_t max_payload = 1024 * 1024;
    bool headers = false;
    bool auth_required = false;
    std::optional<std::string> nonce;
};
[[nodiscard]] tl::expected<ServerInfo, std::string> parse_info(std::string_view json);

// The largest payload limit the client takes from a server: a larger figure would have whole
// events of any size built in memory (the server cannot take them anyway). A smaller figure
// is taken as it is: nothing above it is ever written.
inline constexpr std::int64_t kMaxUsablePayload = 64 * 1024 * 1024;
// The payload limit the client works with: `announced`, held to kMaxUsablePayload.
[[nodiscard]] constexpr std::int64_t usable_max_payload(std::int64_t announced) noexcept {
    return announced > kMaxUsablePayload ? kMaxUsablePayload : announced;
}

struct ConnectOptions {
    std::string name;
    std::string lang = "cpp";
    std::string version = "1.0";
    std::optional<std::string> jwt;
    // The nonce signature, URL-safe Base64 without padding.
    std::optional<std::string> sig;
};
// "CONNECT {...}\r\n" with protocol 1, headers on, verbose and pedantic off.
std::string encode_connect(const ConnectOptions& options);
// "PUB <subject> <size>\r\n<payload>\r\n" appended to `out`.
void append_pub(std::string& out, std::string_view subject, std::string_view payload);
void append_sub(std::string& out, std::string_view subject, std::uint64_t sid);
void append_unsub(std::string& out, std::uint64_t sid);
inline constexpr std::string_view kPing = "PING\r\n";
inline constexpr std::string_view kPong = "PONG\r\n";

// The client's own subject check: not empty, no white space or control character.
bool is_valid_subject(std::string_view subject) noexcept;

}  // namespace rmm_nats_transport::protocol
