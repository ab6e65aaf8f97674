// Blocking HTTP/1.1 client (Boost.Beast over OpenSSL), shared by the control-plane clients
// (enrollment, token refresh, credentials, scripts, checks, uploads).
//
// `send` blocks the calling thread until the exchange ends or its time-out expires: run it on
// the blocking pool (rmm_base::rt::spawn_blocking), never on a runtime thread. `async_send`
// runs the same exchange on the awaiting task's executor and holds no thread while it waits:
// use it where the peer is not to be trusted (a check's target), so that no number of peers
// that never answer in full can hold the blocking pool. Either way the exchange ends by its
// time-out whatever the peer sends (informational answers are bounded, every read loop keeps
// to the deadline). A Client is cheap (it holds only its options); each request uses its own
// connection, so one Client may be used from several threads at once.
//
//   auto client = rmm_base::http::Client::create({.timeout = 30s, .user_agent = "x/1.0"});
//   auto resp = client->send(rmm_base::http::Request::post_json(url, body).with_bearer(token));
//
// The client dials what `parse_url` returns, so what a caller screens with it is exactly what
// is dialled.
//
// Unless `disable_proxy` is set, the environment's proxy is used: "http_proxy" for http URLs
// (lower case only), "https_proxy"/"HTTPS_PROXY" for https, then "all_proxy"/"ALL_PROXY";
// "no_proxy"/"NO_PROXY" lists hosts, domains, addresses or ranges reached directly ("*": all).
// An http or https proxy ("https://": TLS with the proxy, verified as any server) is asked
// for a CONNECT tunnel for https URLs and sent http ones in absolute form; a SOCKS5 proxy
// connects to the target, whose name it looks up itself with "socks5h://" and is given as an
// address looked up here with "socks5://". Credentials in the proxy URL are sent to the proxy.
//
// A host name outside ASCII is taken in its ASCII form (IDNA), in what is dialled, sent and
// verified alike.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "rmm_base/time_source.hpp"

namespace rmm_base::http {

enum class ErrorKind : std::uint8_t {
    InvalidUrl,  // the URL does not parse or names a scheme other than http/https
    Build,       // the client or request could not be set up
    Connect,     // name resolution or connection failure
    Timeout,     // the time-out expired
    Tls,         // handshake or certificate failure
    Redirect,    // too many redirects, or a redirect to a refused scheme
    TooLarge,    // the response body exceeded the configured cap
    Transport,   // any other failure while sending or receiving
};

class HttpError {
  public:
    HttpError(ErrorKind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
    ErrorKind kind() const noexcept { return kind_; }
    const std::string& message() const noexcept { return message_; }
    // The display text, e.g. "connection failed (http://127.0.0.1:1/x): Couldn't connect to
    // server: Failed to connect to 127.0.0.1 port 1 ...".
    const std::string& to_string() const noexcept { return message_; }
    bool is_timeout() const noexcept { return kind_ == ErrorKind::Timeout; }
    // The status of the response whose head had fully arrived when the exchange failed
    // (a limit struck while the body was read); none when no head had arrived.
    std::optional<long> head_status() const noexcept { return head_status_; }
    bool head_received() const noexcept { return head_status_.has_value(); }
    void set_head_status(std::optional<long> status) noexcept { head_status_ = status; }

  private:
    ErrorKind kind_;
    std::string message_;
    std::optional<long> head_status_;
};

struct Header {
    std::string name;
    std::string value;
};

struct Request {
    std::string method = "GET";
    std::string url;
    std::vector<Header> headers;
    // Sent as "Authorization: Bearer {token}". Treated as a secret: never logged or shown in
    // an error text.
    std::optional<std::string> bearer_token;
    // Request body; none sends no body (a POST without body sends Content-Length: 0).
    std::optional<std::string> body;
    // Content-Type of the body; empty sends none.
    std::string content_type;
    // A body streamed from an open file (read from its current offset while it is sent)
    // with the given Content-Length; replaces `body`. The descriptor stays the caller's.
    struct FileBody {
        int fd = -1;
        std::uint64_t length = 0;
    };
    std::optional<FileBody> body_file;

    static Request get(std::string url);
    // POST with a JSON body (Content-Type: application/json).
    static Request post_json(std::string url, std::string json_body);
    // POST without a body.
    static Request post_empty(std::string url);
    // PUT of `length` bytes streamed from the open file `fd`.
    static Request put_file(std::string url, int fd, std::uint64_t length,
                            std::string content_type);
    Request&& with_bearer(std::string token) &&;
    Request&& with_header(std::string name, std::string value) &&;
};

struct Response {
    long status = 0;
    std::string body;
    // Headers of the final response, in arrival order, names as sent.
    std::vector<Header> headers;
    // The first header of that name (case-insensitive).
    std::optional<std::string> header(std::string_view name) const;
    bool is_success() const noexcept { return status >= 200 && status <= 299; }
    // When the final response's head had fully arrived (steady clock).
    std::optional<std::chrono::steady_clock::time_point> head_at;
    // True when reading stopped at `ClientOptions::body_read_limit` (the body is a prefix).
    bool body_truncated = false;
};

// The response body cap every client gets unless its call states another.
inline constexpr std::size_t kDefaultMaxBodyBytes = 1024 * 1024;

struct ClientOptions {
    // Limit for the whole exchange (connect, send, receive).
    std::chrono::milliseconds timeout{30000};
    // Limit for the connection phase alone; none leaves it to `timeout`.
    std::optional<std::chrono::milliseconds> connect_timeout;
    // User-Agent header; empty sends none.
    std::string user_agent;
    // Redirects are not followed unless asked; followed ones stay on http/https.
    bool follow_redirects = false;
    long max_redirects = 10;
    // Ignore every proxy setting of the environment; used wherever the dialled address has
    // been screened.
    bool disable_proxy = false;
    // Pinned name resolution: "HOST:PORT:ADDRESS[,ADDRESS...]" (IPv6 in brackets); the last
    // entry for a name and port wins.
    std::vector<std::string> resolve;
    // Cap on the response body; reading stops there and the request fails with TooLarge.
    // 1 MiB unless the call sets a larger one (or none, for a body streamed elsewhere).
    std::optional<std::size_t> max_body_bytes = kDefaultMaxBodyBytes;
    // Trust anchors (for the server and for an https proxy); none uses the system store.
    std::optional<std::string> ca_file;
    // Addresses (numeric texts, IPv4 or IPv6) the client may open sockets to; every other
    // address is refused before every connect (redirects and proxies included). None: any.
    std::optional<std::vector<std::string>> allowed_addresses;
    // Reading of the body stops, without an error, once the body holds more than this many
    // bytes (the piece that crossed the limit is kept); 0 reads no body at all. The
    // response is then marked `body_truncated`.
    std::optional<std::size_t> body_read_limit;
    // The clock `Response::head_at` is read from.
    const TimeSource* time = &system_time();
};

class Client {
  public:
    // Checks the options.
    [[nodiscard]] static tl::expected<Client, HttpError> create(ClientOptions options = {});

    // Performs one exchange. Any HTTP status is a Response; only failures to complete the
    // exchange are errors.
    [[nodiscard]] tl::expected<Response, HttpError> send(const Request& request) const;

    // The same exchange, run on the awaiting task's executor: it holds no thread while it
    // waits, so it needs no place on the blocking pool. The Client must outlive the call.
    [[nodiscard]] boost::asio::awaitable<tl::expected<Response, HttpError>> async_send(
        Request request) const;

    const ClientOptions& options() const noexcept { return options_; }

  private:
    explicit Client(ClientOptions options) : options_(std::move(options)) {}
    ClientOptions options_;
};

// A URL as the client parses it.
struct UrlParts {
    std::string scheme;  // lower case
    // Percent-decoded; numeric IPv4 forms written out as dotted quads; IPv6 literals
    // without brackets.
    std::string host;
    std::optional<std::uint16_t> port;  // explicit port only
    std::uint16_t effective_port = 0;   // explicit, or the scheme's default
    std::string path;                   // dot segments removed; "/" when empty
    std::optional<std::string> query;
    bool has_userinfo = false;
};

// Parses an absolute http or https URL with a host.
[[nodiscard]] tl::expected<UrlParts, HttpError> parse_url(std::string_view url);

// Any absolute URL, for any scheme: `scheme` lower case, `host` as in `parse_url` (empty when
// there is none), `effective_port` 0 for a scheme without a known default port. Fails only
// when the text is not a URL.
[[nodiscard]] tl::expected<UrlParts, HttpError> parse_url_parts(std::string_view url);

// Resolves `reference` (absolute, or relative such as a bare path) against the absolute
// URL `base` (RFC 3986); the joined URL text, written as `parse_url_parts` reads it. Any
// scheme is kept.
[[nodiscard]] tl::expected<std::string, HttpError> join_url(std::string_view base,
                                                            std::string_view reference);

// Whether a bearer token may be sent to `url`: over https, or over plain http to a loopback
// host ("localhost", 127.0.0.0/8, ::1). Unparsable URLs and other schemes: false.
[[nodiscard]] bool may_send_token(std::string_view url);

// `text` as one URL path segment: every byte but ASCII letters, digits, '-', '_' and '~' is
// percent-encoded (upper-case hex), and so are "." and "..", so no value can leave its segment,
// add a query or fragment, or climb the path. Empty text stays empty.
std::string encode_path_segment(std::string_view text);

// A control-plane URL: `base` without its trailing "/"s, then "/" and each segment encoded
// by `encode_path_segment`, so an id never leaves its segment.
//   control_plane_url("https://cp/api/v2/", {"remote", "agents", id, "whoami"})
std::string control_plane_url(std::string_view base,
                              std::initializer_list<std::string_view> segments);

// The standard reason phrase of an HTTP status ("Unauthorized"); empty when not known.
std::string_view reason_phrase(long status) noexcept;
// "401 Unauthorized", or the bare number when the phrase is not known.
std::string status_text(long status);

}  // namespace rmm_base::http
