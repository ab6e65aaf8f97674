// ws:// connections: websocket over TCP. The only translation unit that instantiates the
// plain websocket stream.
#include "conn_impl.hpp"

namespace rmm_commandws::transport {

namespace {

using PlainStream = detail::websocket::stream<detail::beast::tcp_stream>;

struct PlainHooks {
    static detail::asio::awaitable<tl::expected<void, WsError>> handshake(PlainStream&,
                                                                          const Endpoint&) {
        co_return tl::expected<void, WsError>{};
    }
};

}  // namespace

std::shared_ptr<WsConnection> make_plain_connection(const boost::asio::any_io_executor& ex) {
    return std::make_shared<detail::BeastConnection<PlainStream, PlainHooks>>(ex);
}

}  // namespace rmm_commandws::transport
