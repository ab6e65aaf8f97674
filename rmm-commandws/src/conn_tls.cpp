// wss:// connections: websocket over TLS over TCP. The only translation unit that
// instantiates the TLS websocket stream. Server certificates are checked against the
// embedded public web roots (plus an optional extra root), never the system store, and
// the certificate must name the host.
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/ssl/context.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "conn_impl.hpp"

namespace rmm_commandws::transport {

struct TlsContext {
    explicit TlsContext(detail::asio::ssl::context c) : ctx(std::move(c)) {}
    detail::asio::ssl::context ctx;
};

namespace {

using TlsStream = detail::websocket::stream<detail::beast::ssl_stream<detail::beast::tcp_stream>>;

std::string openssl_error_text() {
    unsigned long e = ERR_get_error();
    if (e == 0) return "unknown OpenSSL error";
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    ERR_clear_error();
    return buf;
}

// Adds every certificate of a PEM text to the store; returns how many were added.
tl::expected<int, std::string> add_pem(X509_STORE* store, std::string_view pem) {
    if (pem.empty()) return 0;
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    if (!bio) return tl::unexpected(openssl_error_text());
    STACK_OF(X509_INFO)* infos = PEM_X509_INFO_read_bio(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    if (!infos) return tl::unexpected("cannot read certificates: " + openssl_error_text());
    int added = 0;
    for (int i = 0; i < sk_X509_INFO_num(infos); ++i) {
        X509_INFO* info = sk_X509_INFO_value(infos, i);
        if (info->x509 && X509_STORE_add_cert(store, info->x509) == 1) ++added;
    }
    sk_X509_INFO_pop_free(infos, X509_INFO_free);
    ERR_clear_error();
    return added;
}

struct TlsHooks {
    static detail::asio::awaitable<tl::expected<void, WsError>> handshake(TlsStream& ws,
                                                                          const Endpoint& ep) {
        using R = tl::expected<void, WsError>;
        SSL* ssl = ws.next_layer().native_handle();
        if (!ep.host_is_ip) {
            if (SSL_set_tlsext_host_name(ssl, ep.host.c_str()) != 1 ||
                SSL_set1_host(ssl, ep.host.c_str()) != 1)
                co_return R(tl::unexpected(WsError::tls("cannot set the server name")));
        } else if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), ep.host.c_str()) != 1) {
            co_return R(tl::unexpected(WsError::tls("cannot set the server address")));
        }
        auto [ec] = co_await ws.next_layer().async_handshake(detail::asio::ssl::stream_base::client,
                                                             detail::kTuple);
        if (ec) {
            if (ec == detail::beast::error::timeout)
                co_return R(tl::unexpected(WsError::transport("tls: timed out")));
            std::string text = ec.message();
            long verify = SSL_get_verify_result(ssl);
            if (verify != X509_V_OK)
                text += std::string(" (") + X509_verify_cert_error_string(verify) + ")";
            co_return R(tl::unexpected(WsError::tls(std::move(text))));
        }
        co_return R{};
    }
};

}  // namespace

tl::expected<std::shared_ptr<TlsContext>, WsError> make_tls_context(
    const std::optional<std::string>& extra_root_pem) {
    try {
        detail::asio::ssl::context ctx(detail::asio::ssl::context::tls_client);
        ctx.set_options(
            detail::asio::ssl::context::default_workarounds | detail::asio::ssl::context::no_sslv2 |
            detail::asio::ssl::context::no_sslv3 | detail::asio::ssl::context::no_tlsv1 |
            detail::asio::ssl::context::no_tlsv1_1);
        ctx.set_verify_mode(detail::asio::ssl::verify_peer);
        X509_STORE* store = X509_STORE_new();
        if (!store) return tl::unexpected(WsError::tls(openssl_error_text()));
        SSL_CTX_set_cert_store(ctx.native_handle(), store);  // the context owns it now
        if (auto r = add_pem(store, public_roots_pem()); !r)
            return tl::unexpected(WsError::tls(r.error()));
        if (extra_root_pem) {
            auto r = add_pem(store, *extra_root_pem);
            if (!r) return tl::unexpected(WsError::tls(r.error()));
            if (*r == 0) return tl::unexpected(WsError::tls("no certificate in the extra root"));
        }
        return std::make_shared<TlsContext>(std::move(ctx));
    } catch (const std::exception& e) {
        return tl::unexpected(WsError::tls(e.what()));
    }
}

std::shared_ptr<WsConnection> make_tls_connection(const boost::asio::any_io_executor& ex,
                                                  std::shared_ptr<TlsContext> ctx) {
    // The connection keeps the context alive through the aliasing holder below.
    struct Holder {
        std::shared_ptr<TlsContext> ctx;
        std::shared_ptr<detail::BeastConnection<TlsStream, TlsHooks>> conn;
    };
    auto holder = std::make_shared<Holder>();
    holder->ctx = std::move(ctx);
    holder->conn =
        std::make_shared<detail::BeastConnection<TlsStream, TlsHooks>>(ex, holder->ctx->ctx);
    return std::shared_ptr<WsConnection>(holder, holder->conn.get());
}

}  // namespace rmm_commandws::transport
