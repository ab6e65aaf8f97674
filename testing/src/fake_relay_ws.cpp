// The fake command websocket of the control plane (plain ws://, Beast).
#include "rmm_testing/fake_relay_ws.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <type_traits>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

namespace rmm_testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kPath = "/api/v2/relay/agent";

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

struct Outgoing {
    enum class Kind { Text, Binary, Close, Drop };
    Outgoing(Kind k, std::string d = {}, std::optional<std::uint16_t> c = {})
        : kind(k), data(std::move(d)), code(c) {}
    Kind kind = Kind::Text;
    std::string data;
    std::optional<std::uint16_t> code;
    // Text with `framed`: the frame sizes chosen by the caller (see send_text_frames).
    bool framed = false;
    std::vector<std::size_t> frame_bytes;
};

struct Session {
    explicit Session(tcp::socket s) : ws(std::move(s)) {}
    websocket::stream<beast::tcp_stream> ws;
    std::size_t number = 0;
    bool open = true;
    bool writing = false;
    std::deque<Outgoing> queue;
};

}  // namespace

std::optional<std::string> RelayUpgrade::header(std::string_view name) const {
    for (const auto& [k, v] : headers)
        if (iequals(k, name)) return v;
    return std::nullopt;
}

std::size_t RelayUpgrade::header_count(std::string_view name) const {
    std::size_t n = 0;
    for (const auto& [k, v] : headers)
        if (iequals(k, name)) ++n;
    return n;
}

// Lifetime: the coroutines and callbacks on the io thread refer to the Impl by plain
// pointer and never own it. stop() joins the io thread and then destroys the io_context,
// which destroys every coroutine still suspended on it (with the sessions, sockets and
// timers they hold), so nothing outlives stop() and no ownership cycle through the
// io_context can keep the server alive.
struct FakeRelayWs::Impl {
    std::optional<asio::io_context> io_ctx{std::in_place};
    asio::io_context& io() { return *io_ctx; }
    std::optional<tcp::acceptor> acceptor{std::in_place, io()};
    std::unique_ptr<asio::ssl::context> tls_ctx;
    std::unique_ptr<tcp::acceptor> tls_acceptor;
    std::thread thread;
    std::uint16_t port = 0;
    std::atomic<bool> stopped{false};
    // Held by stop() while it tears the io_context down and by every caller that runs
    // work on the io thread, so no such call races with the teardown.
    std::mutex life_mu;

    mutable std::mutex mu;  // guards everything below
    bool heartbeat_responses = false;
    std::string heartbeat_payload = "{}";
    bool answer_requests = false;
    std::string answer_payload = R"({"ok":true})";
    std::chrono::milliseconds answer_delay{0};
    unsigned reject_status = 0;
    bool close_after_accept = false;
    bool deflate = false;
    std::vector<std::chrono::steady_clock::time_point> accepts;
    std::vector<RelayUpgrade> upgrades;
    std::vector<RelayFrame> frames;
    std::vector<std::pair<std::string, std::string>> last_response_headers;
    std::size_t session_count = 0;
    std::vector<std::shared_ptr<Session>> sessions;  // io thread only

    void record(RelayFrame f) {
        f.at = std::chrono::steady_clock::now();
        std::lock_guard lk(mu);
        frames.push_back(std::move(f));
    }

    // io thread only.
    void enqueue(const std::shared_ptr<Session>& s, Outgoing o) {
        if (!s->open) return;
        s->queue.push_back(std::move(o));
        if (!s->writing) {
            s->writing = true;
            asio::co_spawn(io(), write_loop(s), asio::detached);
        }
    }

    asio::awaitable<void> write_loop(std::shared_ptr<Session> s) {
        while (!s->queue.empty() && s->open) {
            Outgoing o = std::move(s->queue.front());
            s->queue.pop_front();
            switch (o.kind) {
                case Outgoing::Kind::Text:
                    if (o.framed) {
                        s->ws.text(true);
                        s->ws.auto_fragment(false);
                        std::size_t at = 0;
                        std::size_t frame = 0;
                        do {
                            std::size_t step = o.data.size();
                            if (!o.frame_bytes.empty())
                                step = o.frame_bytes[std::min(frame++, o.frame_bytes.size() - 1)];
                            const std::size_t len =
                                std::min(std::max<std::size_t>(step, 1), o.data.size() - at);
                            const bool fin = at + len == o.data.size();
                            auto [ec, n] = co_await s->ws.async_write_some(
                                fin, asio::buffer(o.data.data() + at, len), kTuple);
                            (void)n;
                            at += len;
                            if (ec) {
                                s->open = false;
                                break;
                            }
                        } while (at < o.data.size());
                        s->ws.auto_fragment(true);
                        break;
                    }
                    [[fallthrough]];
                case Outgoing::Kind::Binary: {
                    s->ws.text(o.kind == Outgoing::Kind::Text);
                    auto [ec, n] = co_await s->ws.async_write(asio::buffer(o.data), kTuple);
                    (void)n;
                    if (ec) s->open = false;
                    break;
                }
                case Outgoing::Kind::Close: {
                    websocket::close_reason cr;
                    if (o.code) {
                        cr.code = *o.code;
                        cr.reason = o.data;
                    }
                    auto [ec] = co_await s->ws.async_close(cr, kTuple);
                    (void)ec;
                    s->open = false;
                    break;
                }
                case Outgoing::Kind::Drop: {
                    boost::system::error_code ignored;
                    beast::get_lowest_layer(s->ws).socket().shutdown(tcp::socket::shutdown_both,
                                                                     ignored);
                    beast::get_lowest_layer(s->ws).socket().close(ignored);
                    s->open = false;
                    break;
                }
            }
        }
        s->writing = false;
    }

    asio::awaitable<void> answer_later(std::shared_ptr<Session> s, std::string text,
                                       std::chrono::milliseconds delay) {
        if (delay.count() > 0) {
            asio::steady_timer t(io(), delay);
            auto [ec] = co_await t.async_wait(kTuple);
            (void)ec;
        }
        enqueue(s, Outgoing{Outgoing::Kind::Text, std::move(text), {}});
    }

    void on_text(const std::shared_ptr<Session>& s, const std::string& text) {
        nlohmann::json v = nlohmann::json::parse(text, nullptr, false);
        if (!v.is_object() || !v.contains("type") || !v["type"].is_string()) return;
        const std::string type = v["type"].get<std::string>();
        std::unique_lock lk(mu);
        if (type.rfind("heartbeat_", 0) == 0 && heartbeat_responses) {
            std::string out =
                R"({"type":"heartbeat_response","payload":)" + heartbeat_payload + "}";
            lk.unlock();
            enqueue(s, Outgoing{Outgoing::Kind::Text, std::move(out), {}});
            return;
        }
        if (type == "request" && answer_requests && v.contains("correlationId") &&
            v["correlationId"].is_string()) {
            std::string out = R"({"type":"response")";
            if (!answer_payload.empty()) out += R"(,"payload":)" + answer_payload;
            out += R"(,"correlationId":)" +
                   nlohmann::json(v["correlationId"].get<std::string>()).dump() + "}";
            const auto delay = answer_delay;
            lk.unlock();
            asio::co_spawn(io(), answer_later(s, std::move(out), delay), asio::detached);
        }
    }

    asio::awaitable<void> serve(tcp::socket sock) {
        {
            std::lock_guard lk(mu);
            accepts.push_back(std::chrono::steady_clock::now());
        }
        beast::tcp_stream stream(std::move(sock));
        beast::flat_buffer buf;
        http::request<http::string_body> req;
        auto [rec, rn] = co_await http::async_read(stream, buf, req, kTuple);
        (void)rn;
        if (rec) co_return;
        RelayUpgrade up;
        up.target = std::string(req.target());
        up.at = std::chrono::steady_clock::now();
        for (const auto& f : req)
            up.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
        unsigned reject = 0;
        bool close_at_once = false, pmd = false;
        {
            std::lock_guard lk(mu);
            upgrades.push_back(up);
            reject = reject_status;
            close_at_once = close_after_accept;
            pmd = deflate;
        }
        const std::string_view target = req.target();
        const std::string_view path = target.substr(0, target.find('?'));
        if (path != kPath || !websocket::is_upgrade(req)) reject = 404;
        if (reject) {
            http::response<http::string_body> res{static_cast<http::status>(reject), req.version()};
            res.set(http::field::content_type, "text/plain");
            res.body() = "refused";
            res.keep_alive(false);
            res.prepare_payload();
            auto [wec, wn] = co_await http::async_write(stream, res, kTuple);
            (void)wec;
            (void)wn;
            boost::system::error_code ignored;
            stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
            co_return;
        }
        auto s = std::make_shared<Session>(stream.release_socket());
        if (pmd) {
            websocket::permessage_deflate opt;
            opt.server_enable = true;
            s->ws.set_option(opt);
        }
        s->ws.read_message_max(64u * 1024 * 1024);
        s->ws.set_option(websocket::stream_base::decorator([this](websocket::response_type& res) {
            std::vector<std::pair<std::string, std::string>> hs;
            for (const auto& f : res)
                hs.emplace_back(std::string(f.name_string()), std::string(f.value()));
            std::lock_guard lk(mu);
            last_response_headers = std::move(hs);
        }));
        std::weak_ptr<Session> weak = s;
        s->ws.control_callback([this, weak](websocket::frame_type kind,
                                            beast::string_view payload) {
            auto sp = weak.lock();
            RelayFrame f;
            f.connection = sp ? sp->number : 0;
            f.data = std::string(payload);
            if (kind == websocket::frame_type::ping) {
                f.kind = RelayFrame::Kind::Ping;
            } else if (kind == websocket::frame_type::close) {
                f.kind = RelayFrame::Kind::Close;
                if (sp && sp->ws.reason().code != websocket::close_code::none) {
                    f.close_code = static_cast<std::uint16_t>(sp->ws.reason().code);
                    f.data =
                        std::string(sp->ws.reason().reason.data(), sp->ws.reason().reason.size());
                } else {
                    f.data.clear();
                }
            } else {
                return;
            }
            record(std::move(f));
        });
        auto [aec] = co_await s->ws.async_accept(req, kTuple);
        if (aec) co_return;
        {
            std::lock_guard lk(mu);
            s->number = ++session_count;
        }
        sessions.push_back(s);
        if (close_at_once) {
            enqueue(s, Outgoing{Outgoing::Kind::Close, {}, 1000});
        }
        for (;;) {
            beast::flat_buffer in;
            auto [ec, n] = co_await s->ws.async_read(in, kTuple);
            (void)n;
            if (ec) {
                if (ec == websocket::error::closed && s->writing == false) {
                    // The client's close frame was answered by the layer.
                }
                break;
            }
            RelayFrame f;
            f.kind = s->ws.got_text() ? RelayFrame::Kind::Text : RelayFrame::Kind::Binary;
            f.data = beast::buffers_to_string(in.data());
            f.connection = s->number;
            const bool text = f.kind == RelayFrame::Kind::Text;
            std::string copy = text ? f.data : std::string();
            record(std::move(f));
            if (text) on_text(s, copy);
        }
        s->open = false;
        std::erase(sessions, s);
    }

    // Copies bytes one way until either side ends.
    template <class From, class To>
    static asio::awaitable<void> pump(From& from, To& to) {
        std::array<char, 16384> buf;
        for (;;) {
            auto [ec, n] = co_await from.async_read_some(asio::buffer(buf), kTuple);
            if (ec || n == 0) break;
            auto [wec, wn] = co_await asio::async_write(to, asio::buffer(buf.data(), n), kTuple);
            (void)wn;
            if (wec) break;
        }
        boost::system::error_code ignored;
        to.lowest_layer().shutdown(tcp::socket::shutdown_both, ignored);
        from.lowest_layer().shutdown(tcp::socket::shutdown_both, ignored);
    }

    asio::awaitable<void> serve_tls(tcp::socket sock) {
        auto tls = std::make_shared<asio::ssl::stream<tcp::socket>>(std::move(sock), *tls_ctx);
        auto [hec] = co_await tls->async_handshake(asio::ssl::stream_base::server, kTuple);
        if (hec) co_return;
        auto back = std::make_shared<tcp::socket>(io());
        auto [cec] = co_await back->async_connect(
            tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), kTuple);
        if (cec) co_return;
        asio::co_spawn(
            io(), [tls, back]() -> asio::awaitable<void> { co_await pump(*back, *tls); },
            asio::detached);
        co_await pump(*tls, *back);
    }

    asio::awaitable<void> tls_accept_loop() {
        for (;;) {
            auto [ec, sock] = co_await tls_acceptor->async_accept(kTuple);
            if (ec) co_return;
            asio::co_spawn(io(), serve_tls(std::move(sock)), asio::detached);
        }
    }

    asio::awaitable<void> accept_loop() {
        for (;;) {
            auto [ec, sock] = co_await acceptor->async_accept(kTuple);
            if (ec) {
                if (stopped || ec == asio::error::operation_aborted) co_return;
                continue;
            }
            asio::co_spawn(io(), serve(std::move(sock)), asio::detached);
        }
    }

    // Runs `fn` on the io thread and waits for its result; `fallback` once stopped.
    template <class F, class R = std::invoke_result_t<F&>>
    R on_io(F fn, R fallback) {
        std::lock_guard life(life_mu);
        if (stopped) return fallback;
        std::promise<R> p;
        auto fut = p.get_future();
        asio::post(io(), [&] { p.set_value(fn()); });
        return fut.get();
    }

    // Closes every listener and the sockets of the open sessions. io thread only.
    void close_all() {
        boost::system::error_code ignored;
        acceptor->close(ignored);
        if (tls_acceptor) tls_acceptor->close(ignored);
        for (auto& s : sessions) {
            s->open = false;
            beast::get_lowest_layer(s->ws).socket().shutdown(tcp::socket::shutdown_both, ignored);
            beast::get_lowest_layer(s->ws).socket().close(ignored);
        }
    }

    bool act(Outgoing o) {
        return on_io(
            [&] {
                for (auto it = sessions.rbegin(); it != sessions.rend(); ++it) {
                    if ((*it)->open) {
                        enqueue(*it, o);
                        return true;
                    }
                }
                return false;
            },
            false);
    }
};

FakeRelayWs::FakeRelayWs() : impl_(std::make_shared<Impl>()) {
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    impl_->acceptor->open(ep.protocol());
    impl_->acceptor->set_option(tcp::acceptor::reuse_address(true));
    impl_->acceptor->bind(ep);
    impl_->acceptor->listen();
    impl_->port = impl_->acceptor->local_endpoint().port();
    asio::co_spawn(impl_->io(), impl_->accept_loop(), asio::detached);
    impl_->thread = std::thread([impl = impl_.get()] { impl->io().run(); });
}

FakeRelayWs::~FakeRelayWs() {
    stop();
}

void FakeRelayWs::stop() {
    std::lock_guard life(impl_->life_mu);
    if (impl_->stopped.exchange(true)) return;
    Impl* impl = impl_.get();
    // The peers see their connections close at once; then the loop stops.
    asio::post(impl->io(), [impl] { impl->close_all(); });
    asio::post(impl->io(), [impl] { impl->io().stop(); });
    if (impl->thread.joinable()) impl->thread.join();
    // What the loop still holds (coroutines suspended on the closed sockets, answers
    // waiting on their timers, TLS relays) is destroyed with the io_context. The
    // listeners go first: they belong to it.
    impl->sessions.clear();
    impl->acceptor.reset();
    impl->tls_acceptor.reset();
    impl->io_ctx.reset();
    impl->tls_ctx.reset();
}

std::uint16_t FakeRelayWs::port() const {
    return impl_->port;
}

std::uint16_t FakeRelayWs::start_tls_front(const std::string& chain_pem_path,
                                           const std::string& key_pem_path) {
    auto ctx = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
    ctx->use_certificate_chain_file(chain_pem_path);
    ctx->use_private_key_file(key_pem_path, asio::ssl::context::pem);
    std::uint16_t p = 0;
    boost::system::error_code ec = asio::error::operation_aborted;  // when already stopped
    impl_->on_io(
        [&] {
            auto acc = std::make_unique<tcp::acceptor>(impl_->io());
            const tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
            ec.clear();
            acc->open(ep.protocol(), ec);
            if (!ec) acc->bind(ep, ec);
            if (!ec) acc->listen(asio::socket_base::max_listen_connections, ec);
            if (!ec) p = acc->local_endpoint(ec).port();
            if (ec) return false;
            impl_->tls_ctx = std::move(ctx);
            impl_->tls_acceptor = std::move(acc);
            asio::co_spawn(impl_->io(), impl_->tls_accept_loop(), asio::detached);
            return true;
        },
        false);
    if (ec) throw std::runtime_error("fake relay websocket: TLS front: " + ec.message());
    return p;
}
std::string FakeRelayWs::url() const {
    return "ws://127.0.0.1:" + std::to_string(impl_->port) + std::string(kPath);
}

void FakeRelayWs::set_heartbeat_responses(bool on, std::string payload_json) {
    std::lock_guard lk(impl_->mu);
    impl_->heartbeat_responses = on;
    impl_->heartbeat_payload = std::move(payload_json);
}
void FakeRelayWs::set_answer_requests(bool on, std::string payload_json,
                                      std::chrono::milliseconds delay) {
    std::lock_guard lk(impl_->mu);
    impl_->answer_requests = on;
    impl_->answer_payload = std::move(payload_json);
    impl_->answer_delay = delay;
}
void FakeRelayWs::set_reject_status(unsigned status) {
    std::lock_guard lk(impl_->mu);
    impl_->reject_status = status;
}
void FakeRelayWs::set_close_after_accept(bool on) {
    std::lock_guard lk(impl_->mu);
    impl_->close_after_accept = on;
}
void FakeRelayWs::set_deflate(bool on) {
    std::lock_guard lk(impl_->mu);
    impl_->deflate = on;
}

bool FakeRelayWs::send_text(std::string text) {
    return impl_->act(Outgoing{Outgoing::Kind::Text, std::move(text), {}});
}
bool FakeRelayWs::send_text_frames(std::string text, std::vector<std::size_t> frame_bytes) {
    Outgoing o{Outgoing::Kind::Text, std::move(text), {}};
    o.framed = true;
    o.frame_bytes = std::move(frame_bytes);
    return impl_->act(std::move(o));
}
bool FakeRelayWs::send_binary(std::string data) {
    return impl_->act(Outgoing{Outgoing::Kind::Binary, std::move(data), {}});
}
bool FakeRelayWs::send_close(std::optional<std::uint16_t> code, std::string reason) {
    return impl_->act(Outgoing{Outgoing::Kind::Close, std::move(reason), code});
}
bool FakeRelayWs::drop() {
    return impl_->act(Outgoing{Outgoing::Kind::Drop, {}, {}});
}

std::vector<std::chrono::steady_clock::time_point> FakeRelayWs::accept_times() const {
    std::lock_guard lk(impl_->mu);
    return impl_->accepts;
}
std::vector<RelayUpgrade> FakeRelayWs::upgrades() const {
    std::lock_guard lk(impl_->mu);
    return impl_->upgrades;
}
std::size_t FakeRelayWs::sessions() const {
    std::lock_guard lk(impl_->mu);
    return impl_->session_count;
}
std::size_t FakeRelayWs::open_sessions() const {
    return impl_->on_io(
        [&] {
            std::size_t n = 0;
            for (const auto& s : impl_->sessions) n += s->open ? 1 : 0;
            return n;
        },
        std::size_t{0});
}
std::vector<RelayFrame> FakeRelayWs::frames() const {
    std::lock_guard lk(impl_->mu);
    return impl_->frames;
}
std::vector<std::string> FakeRelayWs::text_frames() const {
    std::lock_guard lk(impl_->mu);
    std::vector<std::string> out;
    for (const auto& f : impl_->frames)
        if (f.kind == RelayFrame::Kind::Text) out.push_back(f.data);
    return out;
}
std::vector<std::pair<std::string, std::string>> FakeRelayWs::last_response_headers() const {
    std::lock_guard lk(impl_->mu);
    return impl_->last_response_headers;
}
void FakeRelayWs::clear() {
    std::lock_guard lk(impl_->mu);
    impl_->frames.clear();
    impl_->upgrades.clear();
    impl_->accepts.clear();
}

bool FakeRelayWs::wait_until(const std::function<bool()>& pred,
                             std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (pred()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return pred();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

}  // namespace rmm_testing
