// The Beast implementation of WsTransport, included by ws_plain.cpp and ws_tls.cpp only.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "ws_transport.hpp"

namespace rmm_nats_transport::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

inline constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Stream: websocket::stream<beast::tcp_stream> or websocket::stream<ssl_stream<tcp_stream>>.
// `Hooks` supplies the TLS step (or nothing) for the stream type.
template <class Stream, class Hooks>
class BeastTransport final : public WsTransport {
  public:
    template <class... Args>
    explicit BeastTransport(const asio::any_io_executor& ex, Args&&... args)
        : resolver_(ex), ws_(std::forward<Args>(args)...) {}

    asio::awaitable<std::string> connect(const WsEndpoint& ep) override {
        auto [rec, results] = co_await resolver_.async_resolve(ep.host, ep.port, kTuple);
        if (aborted_) co_return std::string("connection timed out");
        if (rec) co_return "resolve " + ep.host + ": " + rec.message();
        auto& tcp = beast::get_lowest_layer(ws_);
        auto [cec, endpoint] = co_await tcp.async_connect(results, kTuple);
        if (aborted_) co_return std::string("connection timed out");
        if (cec) co_return "connect: " + cec.message();
        tcp.socket().set_option(asio::ip::tcp::no_delay(true));
        if (std::string e = co_await Hooks::handshake(ws_, ep); !e.empty())
            co_return aborted_ ? std::string("connection timed out") : e;
        ws_.binary(true);
        ws_.auto_fragment(false);
        ws_.read_message_max(64u * 1024 * 1024);
        ws_.set_option(websocket::stream_base::decorator([](websocket::request_type& req) {
            req.set(beast::http::field::user_agent, "veltrane-agent-server");
        }));
        auto [wec] = co_await ws_.async_handshake(ep.host_header, ep.target, kTuple);
        if (aborted_) co_return std::string("connection timed out");
        if (wec) co_return "websocket upgrade: " + wec.message();
        co_return std::string();
    }

    asio::awaitable<boost::system::error_code> read_some(std::string& out,
                                                         std::size_t max) override {
        std::size_t old = out.size();
        out.resize(old + max);
        auto [ec, n] = co_await ws_.async_read_some(asio::buffer(out.data() + old, max), kTuple);
        out.resize(old + n);
        if (!ec && n == 0 && aborted_) ec = asio::error::operation_aborted;
        co_return ec;
    }

    asio::awaitable<boost::system::error_code> write(
        const std::vector<asio::const_buffer>& buffers) override {
        auto [ec, n] = co_await ws_.async_write(buffers, kTuple);
        (void)n;
        co_return ec;
    }

    void abort() noexcept override {
        aborted_ = true;
        resolver_.cancel();
        boost::system::error_code ignored;
        beast::get_lowest_layer(ws_).socket().shutdown(asio::ip::tcp::socket::shutdown_both,
                                                       ignored);
        beast::get_lowest_layer(ws_).socket().close(ignored);
    }

  private:
    asio::ip::tcp::resolver resolver_;
    Stream ws_;
    bool aborted_ = false;
};

}  // namespace rmm_nats_transport::detail
