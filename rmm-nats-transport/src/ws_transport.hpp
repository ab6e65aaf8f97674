// The websocket byte pipe under the NATS client, behind a small non-template interface so
// that the Beast stream types are compiled in one translation unit each (ws_plain.cpp,
// ws_tls.cpp). Every member is called from one strand.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/system/error_code.hpp>

#include "rmm_nats_transport/pinning.hpp"

namespace rmm_nats_transport::detail {

struct WsEndpoint {
    std::string host;  // DNS name or IP address (no brackets)
    bool host_is_ip = false;
    std::string port;         // decimal
    std::string host_header;  // as sent in the upgrade request
    std::string target;       // path and query, at least "/"
};

class WsTransport {
  public:
    virtual ~WsTransport() = default;
    // Resolve, TCP, (TLS,) websocket upgrade. Empty text on success, else the cause.
    virtual boost::asio::awaitable<std::string> connect(const WsEndpoint& endpoint) = 0;
    // Appends at least one received byte to `out` (up to `max` bytes), or fails.
    virtual boost::asio::awaitable<boost::system::error_code> read_some(std::string& out,
                                                                        std::size_t max) = 0;
    // Writes the buffers as one binary websocket message.
    virtual boost::asio::awaitable<boost::system::error_code> write(
        const std::vector<boost::asio::const_buffer>& buffers) = 0;
    // Closes the socket at once; pending and later operations fail.
    virtual void abort() noexcept = 0;
};

std::unique_ptr<WsTransport> make_plain_transport(const boost::asio::any_io_executor& ex);
std::unique_ptr<WsTransport> make_tls_transport(const boost::asio::any_io_executor& ex,
                                                pinning::TlsClientConfig config);

}  // namespace rmm_nats_transport::detail
