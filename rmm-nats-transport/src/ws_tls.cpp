// wss:// transport: websocket over TLS over TCP. The only translation unit that
// instantiates the TLS websocket stream.
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/ssl/context.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "ws_transport_impl.hpp"

namespace rmm_nats_transport::detail {

namespace {

using TlsStream = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

// Wraps the configuration's OpenSSL context for Asio (the wrapper takes a reference).
std::shared_ptr<asio::ssl::context> wrap_context(const pinning::TlsClientConfig& config) {
    SSL_CTX_up_ref(config.native());
    return std::make_shared<asio::ssl::context>(config.native());
}

struct TlsHooks {
    static asio::awaitable<std::string> handshake(TlsStream& ws, const WsEndpoint& ep) {
        SSL* ssl = ws.next_layer().native_handle();
        if (!ep.host_is_ip) {
            // Server name indication, and the name the certificate must carry.
            if (SSL_set_tlsext_host_name(ssl, ep.host.c_str()) != 1 ||
                SSL_set1_host(ssl, ep.host.c_str()) != 1)
                co_return std::string("tls: cannot set the server name");
        } else if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), ep.host.c_str()) != 1) {
            co_return std::string("tls: cannot set the server address");
        }
        auto [ec] =
            co_await ws.next_layer().async_handshake(asio::ssl::stream_base::client, kTuple);
        if (ec) {
            std::string text = "tls handshake: " + ec.message();
            long verify = SSL_get_verify_result(ssl);
            if (verify != X509_V_OK)
                text += std::string(" (") + X509_verify_cert_error_string(verify) + ")";
            co_return text;
        }
        co_return std::string();
    }
};

class TlsTransport final : public WsTransport {
  public:
    TlsTransport(const asio::any_io_executor& ex, pinning::TlsClientConfig config)
        : config_(std::move(config)), ctx_(wrap_context(config_)), inner_(ex, ex, *ctx_) {}

    asio::awaitable<std::string> connect(const WsEndpoint& ep) override {
        return inner_.connect(ep);
    }
    asio::awaitable<boost::system::error_code> read_some(std::string& out,
                                                         std::size_t max) override {
        return inner_.read_some(out, max);
    }
    asio::awaitable<boost::system::error_code> write(
        const std::vector<asio::const_buffer>& buffers) override {
        return inner_.write(buffers);
    }
    void abort() noexcept override { inner_.abort(); }

  private:
    pinning::TlsClientConfig config_;  // keeps the verifier alive
    std::shared_ptr<asio::ssl::context> ctx_;
    BeastTransport<TlsStream, TlsHooks> inner_;
};

}  // namespace

std::unique_ptr<WsTransport> make_tls_transport(const asio::any_io_executor& ex,
                                                pinning::TlsClientConfig config) {
    return std::make_unique<TlsTransport>(ex, std::move(config));
}

}  // namespace rmm_nats_transport::detail
