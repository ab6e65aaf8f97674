// One websocket connection behind a small non-template interface, so that the Beast stream
// types are compiled in one translation unit each (conn_plain.cpp, conn_tls.cpp). Every
// stream operation runs on the connection's own strand, so the reader and writer tasks may
// call it from their own strands (one read, one write, one ping or close at a time).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "rmm_commandws/error.hpp"

namespace rmm_commandws::transport {

struct Endpoint {
    bool tls = false;
    std::string host;  // DNS name or IP address (no brackets)
    bool host_is_ip = false;
    std::string port;         // decimal
    std::string host_header;  // as sent in the upgrade request
    std::string target;       // path and query
};

struct ConnectOptions {
    bool compression = false;
    std::chrono::steady_clock::duration handshake_timeout = std::chrono::seconds(30);
};

inline constexpr std::size_t kMaxMessageBytes = 16u * 1024 * 1024;
inline constexpr std::size_t kMaxFrameBytes = 4u * 1024 * 1024;
inline constexpr std::size_t kWriteBufferBytes = 128u * 1024;

struct Frame {
    enum class Kind { Text, Binary, Close, Eof, Error };
    Kind kind = Kind::Eof;
    std::string data;                   // Text, Binary
    std::optional<std::uint16_t> code;  // Close
    std::optional<std::string> reason;  // Close
    std::optional<WsError> error;       // Error
};

class WsConnection {
  public:
    virtual ~WsConnection() = default;
    // Resolve, TCP connect (each address in turn), TLS, websocket upgrade.
    virtual boost::asio::awaitable<tl::expected<void, WsError>> connect(Endpoint endpoint,
                                                                        ConnectOptions options) = 0;
    // The next data message, close, end of stream or error (pings and pongs are answered
    // and skipped by the layer).
    virtual boost::asio::awaitable<Frame> read() = 0;
    virtual boost::asio::awaitable<tl::expected<void, WsError>> write_text(std::string text) = 0;
    virtual boost::asio::awaitable<tl::expected<void, WsError>> ping() = 0;
    // Sends a close frame without code or reason and closes the sending half.
    virtual boost::asio::awaitable<tl::expected<void, WsError>> close() = 0;
    // Closes the socket at once; pending and later operations fail.
    virtual void abort() noexcept = 0;
};

struct TlsContext;  // the trusted roots, built once per client

// The embedded public web roots (PEM), generated at build time.
std::string_view public_roots_pem() noexcept;

[[nodiscard]] tl::expected<std::shared_ptr<TlsContext>, WsError> make_tls_context(
    const std::optional<std::string>& extra_root_pem);
std::shared_ptr<WsConnection> make_plain_connection(const boost::asio::any_io_executor& ex);
std::shared_ptr<WsConnection> make_tls_connection(const boost::asio::any_io_executor& ex,
                                                  std::shared_ptr<TlsContext> ctx);

}  // namespace rmm_commandws::transport
