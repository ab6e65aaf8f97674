// ws:// transport: websocket over plain TCP.
#include "ws_transport_impl.hpp"

namespace rmm_nats_transport::detail {

namespace {
struct PlainHooks {
    template <class Ws>
    static asio::awaitable<std::string> handshake(Ws&, const WsEndpoint&) {
        co_return std::string();
    }
};
using PlainStream = websocket::stream<beast::tcp_stream>;
}  // namespace

std::unique_ptr<WsTransport> make_plain_transport(const asio::any_io_executor& ex) {
    return std::make_unique<BeastTransport<PlainStream, PlainHooks>>(ex, ex);
}

}  // namespace rmm_nats_transport::detail
