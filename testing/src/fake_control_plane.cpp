// Included by path so that test binaries outside the kit can compile it in directly.
#include "rmm_testing/fake_control_plane.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

namespace rmm_testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

bool iequal(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

}  // namespace

namespace detail {
struct Route {
    std::string method;
    std::string prefix;
    FakeHandler handler;
    std::size_t order;
};
}  // namespace detail
using detail::Route;

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
    for (const auto& [n, v] : headers)
        if (iequal(n, name)) return v;
    return std::nullopt;
}

FakeResponse FakeResponse::json(unsigned status, std::string body) {
    FakeResponse r;
    r.status = status;
    r.body = std::move(body);
    return r;
}

FakeResponse FakeResponse::text(unsigned status, std::string body) {
    FakeResponse r;
    r.status = status;
    r.body = std::move(body);
    r.content_type = "text/plain";
    return r;
}

FakeResponse FakeResponse::drop() {
    FakeResponse r;
    r.drop_connection = true;
    return r;
}

struct FakeControlPlane::Impl {
    asio::io_context io;
    tcp::acceptor acceptor{io};
    std::thread thread;
    std::uint16_t port = 0;
    std::atomic<bool> stopped{false};

    mutable std::mutex mu;  // guards routes, requests, route_counter
    std::vector<Route> routes;
    std::vector<RecordedRequest> recorded;
    std::size_t route_counter = 0;

    // Open connections, so stop() can close them (touched on the io thread only).
    std::set<std::shared_ptr<beast::tcp_stream>> streams;

    FakeResponse dispatch(const RecordedRequest& req) {
        FakeHandler handler;
        {
            std::lock_guard lock(mu);
            recorded.push_back(req);
            const Route* best = nullptr;
            for (const auto& r : routes) {
                if (r.method != "*" && r.method != req.method) continue;
                if (!req.path.starts_with(r.prefix)) continue;
                if (best == nullptr || r.prefix.size() > best->prefix.size() ||
                    (r.prefix.size() == best->prefix.size() && r.order > best->order))
                    best = &r;
            }
            if (best != nullptr) handler = best->handler;
        }
        if (!handler) return FakeResponse::json(404, R"({"error":"no route"})");
        return handler(req);
    }

    void accept() {
        acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
            if (ec || stopped) return;
            auto stream = std::make_shared<beast::tcp_stream>(std::move(socket));
            streams.insert(stream);
            read(stream, std::make_shared<beast::flat_buffer>());
            accept();
        });
    }

    void close(const std::shared_ptr<beast::tcp_stream>& stream) {
        beast::error_code ignored;
        stream->socket().shutdown(tcp::socket::shutdown_both, ignored);
        stream->socket().close(ignored);
        streams.erase(stream);
    }

    void read(const std::shared_ptr<beast::tcp_stream>& stream,
              const std::shared_ptr<beast::flat_buffer>& buffer) {
        auto parser = std::make_shared<bhttp::request_parser<bhttp::string_body>>();
        parser->body_limit(64 * 1024 * 1024);
        bhttp::async_read(*stream, *buffer, *parser,
                          [this, stream, buffer, parser](beast::error_code ec, std::size_t) {
                              if (ec) {
                                  close(stream);
                                  return;
                              }
                              handle(stream, buffer, parser->release());
                          });
    }

    void stream_endless(const std::shared_ptr<beast::tcp_stream>& stream,
                        const FakeResponse& answer) {
        std::string head =
            "HTTP/1.1 " + std::to_string(answer.status) + " OK\r\nServer: fake-control-plane\r\n";
        if (!answer.content_type.empty()) head += "Content-Type: " + answer.content_type + "\r\n";
        head += "Transfer-Encoding: chunked\r\n\r\n";
        const std::string piece = answer.body.empty() ? std::string(64 * 1024, ' ') : answer.body;
        std::ostringstream size;
        size << std::hex << piece.size();
        auto chunk = std::make_shared<const std::string>(size.str() + "\r\n" + piece + "\r\n");
        auto step = std::make_shared<std::function<void(beast::error_code)>>();
        // The pending write owns the step; the step only sees itself weakly.
        *step = [this, stream, chunk, self = std::weak_ptr(step)](beast::error_code ec) {
            auto me = self.lock();
            if (ec || stopped || !me) {
                if (!stopped) close(stream);
                return;
            }
            asio::async_write(stream->socket(), asio::buffer(*chunk),
                              [me](beast::error_code e, std::size_t) { (*me)(e); });
        };
        auto first = std::make_shared<const std::string>(std::move(head));
        asio::async_write(stream->socket(), asio::buffer(*first),
                          [first, step](beast::error_code e, std::size_t) { (*step)(e); });
    }

    // Websocket routes join here: an upgrade request can be recognised with
    // beast::websocket::is_upgrade(req) and handed over before the HTTP dispatch.
    void handle(const std::shared_ptr<beast::tcp_stream>& stream,
                const std::shared_ptr<beast::flat_buffer>& buffer,
                bhttp::request<bhttp::string_body> req) {
        RecordedRequest rec;
        rec.method = std::string(req.method_string());
        rec.target = std::string(req.target());
        rec.path = rec.target.substr(0, rec.target.find('?'));
        for (const auto& f : req)
            rec.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
        rec.body = std::move(req.body());
        const bool keep_alive = req.keep_alive();
        const unsigned version = req.version();

        FakeResponse answer = dispatch(rec);
        if (answer.drop_connection) {
            close(stream);
            return;
        }
        if (answer.endless_body) {
            stream_endless(stream, answer);
            return;
        }
        auto res = std::make_shared<bhttp::response<bhttp::string_body>>();
        res->version(version);
        res->result(answer.status);
        res->set(bhttp::field::server, "fake-control-plane");
        if (!answer.content_type.empty()) res->set(bhttp::field::content_type, answer.content_type);
        for (const auto& [n, v] : answer.headers) res->set(n, v);
        res->body() = std::move(answer.body);
        res->keep_alive(keep_alive);
        res->prepare_payload();

        if (answer.body_delay.count() > 0) {
            write_slow_body(stream, buffer, res, keep_alive, answer.body_delay);
            return;
        }
        auto write = [this, stream, buffer, res, keep_alive] {
            if (stopped) return;
            bhttp::async_write(
                *stream, *res,
                [this, stream, buffer, res, keep_alive](beast::error_code ec, std::size_t) {
                    if (ec || !keep_alive) {
                        close(stream);
                        return;
                    }
                    read(stream, buffer);
                });
        };
        if (answer.delay.count() > 0) {
            auto timer = std::make_shared<asio::steady_timer>(io, answer.delay);
            timer->async_wait([timer, write](beast::error_code) { write(); });
        } else {
            write();
        }
    }

    // The head now, the body after `delay`.
    void write_slow_body(const std::shared_ptr<beast::tcp_stream>& stream,
                         const std::shared_ptr<beast::flat_buffer>& buffer,
                         const std::shared_ptr<bhttp::response<bhttp::string_body>>& res,
                         bool keep_alive, std::chrono::milliseconds delay) {
        auto sr = std::make_shared<bhttp::response_serializer<bhttp::string_body>>(*res);
        bhttp::async_write_header(
            *stream, *sr,
            [this, stream, buffer, res, sr, keep_alive, delay](beast::error_code ec, std::size_t) {
                if (ec || stopped) {
                    close(stream);
                    return;
                }
                auto timer = std::make_shared<asio::steady_timer>(io, delay);
                timer->async_wait(
                    [this, stream, buffer, res, sr, keep_alive, timer](beast::error_code) {
                        if (stopped) return;
                        bhttp::async_write(*stream, *sr,
                                           [this, stream, buffer, res, sr, keep_alive](
                                               beast::error_code ec2, std::size_t) {
                                               if (ec2 || !keep_alive) {
                                                   close(stream);
                                                   return;
                                               }
                                               read(stream, buffer);
                                           });
                    });
            });
    }
};

namespace {

// One TLS connection relayed to the plain HTTP server, in both directions.
struct TlsTunnel : std::enable_shared_from_this<TlsTunnel> {
    TlsTunnel(tcp::socket socket, asio::ssl::context& ctx, tcp::endpoint plain)
        : outer(std::move(socket), ctx), inner(outer.get_executor()), plain(std::move(plain)) {}
    asio::ssl::stream<tcp::socket> outer;
    tcp::socket inner;
    tcp::endpoint plain;
    std::array<char, 16384> up{};
    std::array<char, 16384> down{};

    void start() {
        auto self = shared_from_this();
        outer.async_handshake(asio::ssl::stream_base::server, [self](beast::error_code ec) {
            if (ec) return self->close();
            self->inner.async_connect(self->plain, [self](beast::error_code ec2) {
                if (ec2) return self->close();
                self->pump_up();
                self->pump_down();
            });
        });
    }
    void pump_up() {
        auto self = shared_from_this();
        outer.async_read_some(asio::buffer(up), [self](beast::error_code ec, std::size_t n) {
            if (ec) return self->close();
            asio::async_write(self->inner, asio::buffer(self->up.data(), n),
                              [self](beast::error_code ec2, std::size_t) {
                                  if (ec2) return self->close();
                                  self->pump_up();
                              });
        });
    }
    void pump_down() {
        auto self = shared_from_this();
        inner.async_read_some(asio::buffer(down), [self](beast::error_code ec, std::size_t n) {
            if (ec) return self->close();
            asio::async_write(self->outer, asio::buffer(self->down.data(), n),
                              [self](beast::error_code ec2, std::size_t) {
                                  if (ec2) return self->close();
                                  self->pump_down();
                              });
        });
    }
    void close() {
        beast::error_code ignored;
        inner.close(ignored);
        outer.next_layer().close(ignored);
    }
};

}  // namespace

struct FakeControlPlane::TlsFront {
    asio::ssl::context ctx{asio::ssl::context::tls_server};
    tcp::acceptor acceptor;
    tcp::endpoint plain;
    explicit TlsFront(asio::io_context& io) : acceptor(io) {}
    void accept() {
        acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
            if (ec) return;
            std::make_shared<TlsTunnel>(std::move(socket), ctx, plain)->start();
            accept();
        });
    }
};

FakeControlPlane::FakeControlPlane(const FakeTls& tls) : FakeControlPlane() {
    // Set up on the server thread's io_context before the first connection can arrive.
    auto front = std::make_unique<TlsFront>(impl_->io);
    front->ctx.use_certificate_chain_file(tls.cert_chain.string());
    front->ctx.use_private_key_file(tls.private_key.string(), asio::ssl::context::pem);
    front->plain = tcp::endpoint(asio::ip::make_address("127.0.0.1"), impl_->port);
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    front->acceptor.open(ep.protocol());
    front->acceptor.set_option(asio::socket_base::reuse_address(true));
    front->acceptor.bind(ep);
    front->acceptor.listen();
    tls_port_ = front->acceptor.local_endpoint().port();
    std::promise<void> ready;
    asio::post(impl_->io, [f = front.get(), &ready] {
        f->accept();
        ready.set_value();
    });
    ready.get_future().wait();
    tls_ = std::move(front);
}

FakeControlPlane::FakeControlPlane() : impl_(std::make_unique<Impl>()) {
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    impl_->acceptor.open(ep.protocol());
    impl_->acceptor.set_option(asio::socket_base::reuse_address(true));
    impl_->acceptor.bind(ep);
    impl_->acceptor.listen();
    impl_->port = impl_->acceptor.local_endpoint().port();
    impl_->accept();
    impl_->thread = std::thread([impl = impl_.get()] { impl->io.run(); });
}

FakeControlPlane::~FakeControlPlane() {
    stop();
}

void FakeControlPlane::stop() {
    if (!impl_ || impl_->stopped.exchange(true)) return;
    asio::post(impl_->io, [impl = impl_.get(), tls = tls_.get()] {
        beast::error_code ignored;
        if (tls != nullptr) tls->acceptor.close(ignored);
        impl->acceptor.close(ignored);
        auto streams = impl->streams;
        for (const auto& s : streams) impl->close(s);
        impl->io.stop();
    });
    if (impl_->thread.joinable()) impl_->thread.join();
}

std::uint16_t FakeControlPlane::port() const {
    return tls_ ? tls_port_ : impl_->port;
}

std::string FakeControlPlane::base_url() const {
    return (tls_ ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port());
}

void FakeControlPlane::route(std::string method, std::string path_prefix, FakeHandler handler) {
    std::lock_guard lock(impl_->mu);
    impl_->routes.push_back(Route{std::move(method), std::move(path_prefix), std::move(handler),
                                  impl_->route_counter++});
}

void FakeControlPlane::respond_sequence(std::string method, std::string path_prefix,
                                        std::vector<FakeResponse> responses) {
    if (responses.empty())
        responses.push_back(FakeResponse::json(500, R"({"error":"empty sequence"})"));
    auto state = std::make_shared<std::pair<std::vector<FakeResponse>, std::size_t>>(
        std::move(responses), 0);
    route(std::move(method), std::move(path_prefix), [state](const RecordedRequest&) {
        auto& [list, next] = *state;
        const FakeResponse& r = list[std::min(next, list.size() - 1)];
        ++next;
        return r;
    });
}

void FakeControlPlane::respond(std::string method, std::string path_prefix, FakeResponse response) {
    route(std::move(method), std::move(path_prefix),
          [response = std::move(response)](const RecordedRequest&) { return response; });
}

std::vector<RecordedRequest> FakeControlPlane::requests() const {
    std::lock_guard lock(impl_->mu);
    return impl_->recorded;
}

std::size_t FakeControlPlane::count(std::string_view method, std::string_view path_prefix) const {
    std::lock_guard lock(impl_->mu);
    return static_cast<std::size_t>(
        std::count_if(impl_->recorded.begin(), impl_->recorded.end(), [&](const auto& r) {
            return (method == "*" || r.method == method) &&
                   std::string_view(r.path).starts_with(path_prefix);
        }));
}

void FakeControlPlane::clear_requests() {
    std::lock_guard lock(impl_->mu);
    impl_->recorded.clear();
}

}  // namespace rmm_testing
