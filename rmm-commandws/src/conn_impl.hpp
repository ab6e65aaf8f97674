// The Beast implementation of WsConnection, included by conn_plain.cpp and conn_tls.cpp only.
#pragma once

#include <algorithm>
#include <memory>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "transport.hpp"

namespace rmm_commandws::transport::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

inline constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// The most one read of a message part appends.
inline constexpr std::size_t kReadPartBytes = 64 * 1024;

// A TLS failure reported by the layer becomes Tls, anything else Transport.
inline WsError convert(const boost::system::error_code& ec, std::string text) {
    if (ec.category() == asio::error::get_ssl_category() ||
        ec == asio::ssl::error::stream_truncated)
        return WsError::tls(std::move(text));
    return WsError::transport(std::move(text));
}

template <class Stream, class Hooks>
class BeastConnection final : public WsConnection,
                              public std::enable_shared_from_this<BeastConnection<Stream, Hooks>> {
  public:
    template <class... Args>
    explicit BeastConnection(const asio::any_io_executor& ex, Args&&... args)
        : strand_(asio::make_strand(ex)),
          resolver_(strand_),
          ws_(strand_, std::forward<Args>(args)...) {}

    asio::awaitable<tl::expected<void, WsError>> connect(Endpoint ep,
                                                         ConnectOptions opts) override {
        auto self = this->shared_from_this();
        auto r = co_await asio::co_spawn(strand_, self->do_connect(std::move(ep), opts),
                                         asio::use_awaitable);
        co_return r;
    }
    asio::awaitable<Frame> read() override {
        auto self = this->shared_from_this();
        auto r = co_await asio::co_spawn(strand_, self->do_read(), asio::use_awaitable);
        co_return r;
    }
    asio::awaitable<tl::expected<void, WsError>> write_text(std::string text) override {
        auto self = this->shared_from_this();
        auto r =
            co_await asio::co_spawn(strand_, self->do_write(std::move(text)), asio::use_awaitable);
        co_return r;
    }
    asio::awaitable<tl::expected<void, WsError>> ping() override {
        auto self = this->shared_from_this();
        auto r = co_await asio::co_spawn(strand_, self->do_ping(), asio::use_awaitable);
        co_return r;
    }
    asio::awaitable<tl::expected<void, WsError>> close() override {
        auto self = this->shared_from_this();
        auto r = co_await asio::co_spawn(strand_, self->do_close(), asio::use_awaitable);
        co_return r;
    }
    void abort() noexcept override {
        auto self = this->shared_from_this();
        asio::post(strand_, [self] {
            self->aborted_ = true;
            self->resolver_.cancel();
            boost::system::error_code ignored;
            auto& sock = beast::get_lowest_layer(self->ws_).socket();
            sock.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
            sock.close(ignored);
        });
    }

  private:
    // Stream operations are never cancelled from outside: the connection ends by abort().
    asio::awaitable<tl::expected<void, WsError>> do_connect(Endpoint ep, ConnectOptions opts) {
        co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
        using R = tl::expected<void, WsError>;
        auto [rec, results] = co_await resolver_.async_resolve(ep.host, ep.port, kTuple);
        if (aborted_) co_return R(tl::unexpected(WsError::transport("connection aborted")));
        if (rec)
            co_return R(
                tl::unexpected(WsError::transport("resolve " + ep.host + ": " + rec.message())));
        auto& tcp = beast::get_lowest_layer(ws_);
        tcp.expires_after(opts.handshake_timeout);
        auto [cec, endpoint] = co_await tcp.async_connect(results, kTuple);
        (void)endpoint;
        if (cec) {
            tcp.expires_never();
            co_return R(tl::unexpected(WsError::transport(cec == beast::error::timeout
                                                              ? std::string("connect: timed out")
                                                              : "connect: " + cec.message())));
        }
        if (auto e = co_await Hooks::handshake(ws_, ep); !e) {
            tcp.expires_never();
            co_return R(tl::unexpected(std::move(e.error())));
        }
        ws_.auto_fragment(false);
        ws_.write_buffer_bytes(kWriteBufferBytes);
        ws_.read_message_max(kMaxMessageBytes);
        if (opts.compression) {
            websocket::permessage_deflate pmd;
            pmd.client_enable = true;
            ws_.set_option(pmd);
        }
        const bool compression = opts.compression;
        ws_.set_option(
            websocket::stream_base::decorator([compression](websocket::request_type& req) {
                // Runs after the layer's own extension offer: the offer is exactly this value.
                if (compression)
                    req.set(beast::http::field::sec_websocket_extensions, "permessage-deflate");
                else
                    req.erase(beast::http::field::sec_websocket_extensions);
            }));
        websocket::response_type res;
        auto [wec] = co_await ws_.async_handshake(res, ep.host_header, ep.target, kTuple);
        tcp.expires_never();
        if (wec) {
            if (wec == websocket::error::upgrade_declined) {
                co_return R(tl::unexpected(WsError::transport("upgrade refused: HTTP " +
                                                              std::to_string(res.result_int()) +
                                                              " " + std::string(res.reason()))));
            }
            if (wec == beast::error::timeout)
                co_return R(tl::unexpected(WsError::transport("handshake timed out")));
            co_return R(tl::unexpected(convert(wec, wec.message())));
        }
        co_return R{};
    }

    // One message, read in parts so that each frame is held to kMaxFrameBytes: the layer
    // checks every frame header against its message bound, which is set before each part to
    // what the message holds so far plus one frame (within kMaxMessageBytes). A frame over it
    // fails the connection as a message over the bound does (close code 1009). Compressed
    // frames are not checked by the layer; their message is still held to kMaxMessageBytes.
    asio::awaitable<Frame> do_read() {
        co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
        // Read straight into the frame's text: the message is held once, not twice.
        std::string data;
        auto buf = asio::dynamic_buffer(data);
        boost::system::error_code ec;
        std::size_t so_far = 0;
        for (;;) {
            ws_.read_message_max(std::min(kMaxMessageBytes, so_far + kMaxFrameBytes));
            auto [rec, n] = co_await ws_.async_read_some(buf, kReadPartBytes, kTuple);
            so_far += n;
            if (rec || ws_.is_message_done()) {
                ec = rec;
                break;
            }
        }
        Frame f;
        if (!ec) {
            f.kind = ws_.got_text() ? Frame::Kind::Text : Frame::Kind::Binary;
            f.data = std::move(data);
            co_return f;
        }
        if (ec == websocket::error::closed) {
            f.kind = Frame::Kind::Close;
            const auto& cr = ws_.reason();
            if (cr.code != websocket::close_code::none) {
                f.code = static_cast<std::uint16_t>(cr.code);
                if (!cr.reason.empty()) f.reason = std::string(cr.reason.data(), cr.reason.size());
            }
            co_return f;
        }
        if (ec == beast::http::error::end_of_stream || ec == asio::error::eof) {
            f.kind = Frame::Kind::Eof;
            co_return f;
        }
        f.kind = Frame::Kind::Error;
        f.error = convert(ec, aborted_ ? std::string("connection closed locally") : ec.message());
        co_return f;
    }

    asio::awaitable<tl::expected<void, WsError>> do_write(std::string text) {
        co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
        ws_.text(true);
        auto [ec, n] = co_await ws_.async_write(asio::buffer(text), kTuple);
        (void)n;
        if (ec) co_return tl::expected<void, WsError>(tl::unexpected(convert(ec, ec.message())));
        co_return tl::expected<void, WsError>{};
    }

    asio::awaitable<tl::expected<void, WsError>> do_ping() {
        co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
        auto [ec] = co_await ws_.async_ping(websocket::ping_data{}, kTuple);
        if (ec) co_return tl::expected<void, WsError>(tl::unexpected(convert(ec, ec.message())));
        co_return tl::expected<void, WsError>{};
    }

    asio::awaitable<tl::expected<void, WsError>> do_close() {
        co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
        // Bounded: a peer that never answers the close frame has its socket closed.
        beast::get_lowest_layer(ws_).expires_after(std::chrono::seconds(2));
        auto [ec] = co_await ws_.async_close(websocket::close_reason{}, kTuple);
        if (ec) co_return tl::expected<void, WsError>(tl::unexpected(convert(ec, ec.message())));
        co_return tl::expected<void, WsError>{};
    }

    asio::strand<asio::any_io_executor> strand_;
    asio::ip::tcp::resolver resolver_;
    Stream ws_;
    bool aborted_ = false;
};

}  // namespace rmm_commandws::transport::detail
