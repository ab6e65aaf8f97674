// The command websocket client: shared state, request facade, URL builder, reconnect loop
// and one connection's life.
#include "rmm_commandws/client.hpp"

#include <cstdlib>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <rmm_base/log.hpp>
#include <rmm_base/log_budget.hpp>
#include <rmm_base/rt/select.hpp>
#include <rmm_base/text.hpp>
#include <rmm_base/time_source.hpp>

#include "rmm_commandws/backoff.hpp"
#include "rmm_commandws/metrics.hpp"
#include "rmm_commandws/reader.hpp"
#include "transport.hpp"
#include "url_rules.hpp"

namespace rmm_commandws::client {

namespace {

constexpr std::string_view kTarget = "rmm_commandws::client";
// The target of the reader's records, and so of the record telling what their bound left out.
constexpr std::string_view kReaderTarget = "rmm_commandws::reader";

// application/x-www-form-urlencoded: alphanumerics and "*-._" kept, space as '+', every
// other byte percent-encoded.
std::string form_encode(std::string_view s) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(s.size() * 3);
    for (unsigned char c : s) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
            c == '*' || c == '-' || c == '.' || c == '_') {
            out.push_back(static_cast<char>(c));
        } else if (c == ' ') {
            out.push_back('+');
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xF]);
        }
    }
    return out;
}

// The connection endpoint of a websocket URL.
tl::expected<transport::Endpoint, WsError> endpoint_of(std::string_view url_text) {
    auto parsed = boost::urls::parse_absolute_uri(url_text);
    if (!parsed) return tl::unexpected(WsError::invalid_url(parsed.error().message()));
    const boost::urls::url_view& u = *parsed;
    transport::Endpoint ep;
    const std::string scheme = rmm_base::text::to_lower_ascii(std::string(u.scheme()));
    if (scheme == "wss") {
        ep.tls = true;
    } else if (scheme != "ws") {
        return tl::unexpected(WsError::invalid_url("URL scheme is not supported: " + scheme));
    }
    if (!u.has_authority() || u.host().empty())
        return tl::unexpected(WsError::invalid_url("empty host"));
    if (u.host_type() == boost::urls::host_type::ipv6 ||
        u.host_type() == boost::urls::host_type::ipv4) {
        ep.host = std::string(u.host_address());
        ep.host_is_ip = true;
    } else {
        ep.host = std::string(u.host());
    }
    if (u.has_port()) {
        if (u.port().empty() || (u.port_number() == 0 && u.port() != "0"))
            return tl::unexpected(WsError::invalid_url("invalid port number"));
        ep.port = std::to_string(u.port_number());
    } else {
        ep.port = ep.tls ? "443" : "80";
    }
    ep.host_header = std::string(u.encoded_host_and_port());
    ep.target = u.encoded_path().empty() ? std::string("/") : std::string(u.encoded_path());
    if (u.has_query()) ep.target += "?" + std::string(u.encoded_query());
    return ep;
}

std::string join_result_text(
    const tl::expected<tl::expected<void, WsError>, rmm_base::rt::JoinError>& r) {
    if (!r) return r.error().to_string();
    return *r ? "true" : "false";
}

}  // namespace

namespace detail_env {
std::optional<std::string> real_getenv(const char* name) {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    return std::string(v);
}
}  // namespace detail_env

ClientConfig client_config_from_env(
    const std::function<std::optional<std::string>(const char*)>& getenv) {
    auto get =
        getenv ? getenv
               : std::function<std::optional<std::string>(const char*)>(detail_env::real_getenv);
    ClientConfig c = ClientConfig::defaults();
    if (auto url = get("VELTRANE_RELAY_URL")) c.url = *url;
    c.backoff_max_ms = 300000;
    const auto deflate = get("VELTRANE_WS_DEFLATE");
    c.compression = deflate && (*deflate == "1" || rmm_base::text::iequals_ascii(*deflate, "true"));
    return c;
}

std::optional<OutboundSender> InnerInbox::current_tx() const {
    std::lock_guard lk(mu_);
    return tx_;
}

void InnerInbox::set_tx(OutboundSender tx) {
    std::optional<OutboundSender> old;
    {
        std::lock_guard lk(mu_);
        old = std::move(tx_);
        tx_ = std::move(tx);
    }
}

// --- request facade -------------------------------------------------------------------

namespace {

struct Awaited {
    bool done = false;
    std::optional<Json> value;
};

boost::asio::awaitable<void> recv_reply(correlation::ReplyReceiver rx, Awaited* out) {
    auto v = co_await rx.recv();
    out->value = std::move(v);
    out->done = true;
}

boost::asio::awaitable<tl::expected<Json, WsError>> await_response(
    const CorrelationMap& map, const std::string& id, const correlation::ReplyReceiver& rx,
    std::chrono::milliseconds limit) {
    using R = tl::expected<Json, WsError>;
    Awaited got;
    (void)co_await rmm_base::rt::first_of(recv_reply(rx, &got), rmm_base::rt::sleep_for(limit));
    if (got.done) {
        if (got.value) co_return R(std::move(*got.value));
        co_return R(tl::unexpected(WsError::request_cancelled(id)));
    }
    map.remove(id);
    co_return R(tl::unexpected(WsError::correlation_timeout(id)));
}

}  // namespace

boost::asio::awaitable<tl::expected<Json, WsError>> ClientApi::request(std::string action,
                                                                       Json data) const {
    using R = tl::expected<Json, WsError>;
    auto inbox = inbox_;
    const auto limit = timeout_;
    std::optional<OutboundSender> tx = inbox->current_tx();
    if (!tx) co_return R(tl::unexpected(WsError::channel_closed()));
    auto [id, rx] = inbox->correlation().register_request();
    // (Built first: GCC 12 mishandles temporaries inside a co_await expression.)
    AgentMessage message = AgentMessage::request(id, std::move(action), std::move(data));
    auto sent = co_await tx->send(std::move(message));
    if (!sent) {
        inbox->correlation().remove(id);
        co_return R(tl::unexpected(sent.error()));
    }
    auto r = co_await await_response(inbox->correlation(), id, rx, limit);
    co_return r;
}

tl::expected<std::string, WsError> build_url(std::string_view base, std::string_view token) {
    auto parsed = boost::urls::parse_uri_reference(base);
    if (!parsed) return tl::unexpected(WsError::invalid_url(parsed.error().message()));
    if (!parsed->has_scheme())
        return tl::unexpected(WsError::invalid_url("relative URL without a base"));
    boost::urls::url u(*parsed);
    std::string query = u.has_query() ? std::string(u.encoded_query()) : std::string();
    if (!query.empty()) query += '&';
    query += "token=" + form_encode(token);
    u.set_encoded_query(query);
    return std::string(u.buffer());
}

// --- client ---------------------------------------------------------------------------

struct WsClient::Impl {
    ClientConfig config;
    ClientTuning tuning;
    std::shared_ptr<JwtProvider> jwt;
    std::shared_ptr<heartbeat::HeartbeatPayloadBuilder> heartbeat_builder;
    std::shared_ptr<CommandDispatcher> dispatcher;
    std::shared_ptr<InnerInbox> inbox = std::make_shared<InnerInbox>();
    // The readers' records of the server's frames, bounded over all connections (a server
    // that closes and is dialled again does not start a fresh bound).
    std::shared_ptr<rmm_base::log::RecordBudget> peer_records;
    // When the newest connection came up (the monotonic time of the tuning's clock).
    rmm_base::TimeSource::MonoTime opened_at{};
    std::optional<rmm_base::rt::Executor> ex;
    std::shared_ptr<transport::TlsContext> tls;  // built at the first wss:// attempt
};

WsClient::WsClient(ClientConfig config, std::shared_ptr<JwtProvider> jwt,
                   std::shared_ptr<heartbeat::HeartbeatPayloadBuilder> heartbeat_builder,
                   std::shared_ptr<CommandDispatcher> dispatcher, ClientTuning tuning)
    : impl_(std::make_shared<Impl>()) {
    impl_->config = std::move(config);
    impl_->tuning = std::move(tuning);
    impl_->jwt = std::move(jwt);
    impl_->heartbeat_builder = std::move(heartbeat_builder);
    impl_->dispatcher = std::move(dispatcher);
    impl_->peer_records = std::make_shared<rmm_base::log::RecordBudget>(std::string(kReaderTarget),
                                                                        impl_->tuning.peer_records);
}
WsClient::~WsClient() = default;
WsClient::WsClient(WsClient&&) noexcept = default;
WsClient& WsClient::operator=(WsClient&&) noexcept = default;

const std::shared_ptr<InnerInbox>& WsClient::inbox() const noexcept {
    return impl_->inbox;
}

namespace {

boost::asio::awaitable<void> run_owned(WsClient client) {
    co_await client.run();
}

template <class T>
struct Joined {
    bool done = false;
    std::optional<tl::expected<T, rmm_base::rt::JoinError>> result;
};

boost::asio::awaitable<void> join_into(rmm_base::rt::TaskHandle<tl::expected<void, WsError>>* h,
                                       Joined<tl::expected<void, WsError>>* out) {
    auto r = co_await h->join();
    out->result = std::move(r);
    out->done = true;
}

// After the connection token fired: lets the writer send its close frame, then closes the
// socket so that the reader's pending read ends.
boost::asio::awaitable<void> close_connection(
    std::shared_ptr<transport::WsConnection> conn,
    rmm_base::rt::TaskHandle<tl::expected<void, WsError>> writer) {
    (void)co_await writer.join_for(std::chrono::seconds(3));
    conn->abort();
}

}  // namespace

ClientHandle WsClient::spawn(WsClient client, const rmm_base::rt::Executor& ex) {
    client.impl_->ex = ex;
    auto inbox = client.impl_->inbox;
    const auto grace = client.impl_->tuning.shutdown_grace;
    auto task = rmm_base::rt::spawn(ex, run_owned(std::move(client)));
    return ClientHandle(std::move(inbox), std::move(task), grace);
}

boost::asio::awaitable<void> ClientHandle::shutdown() {
    inbox_->shutdown_token().cancel();
    (void)co_await task_.join_for(grace_);
}

boost::asio::awaitable<void> WsClient::run() {
    auto impl = impl_;
    if (!impl->ex) impl->ex = co_await boost::asio::this_coro::executor;
    const auto& token = impl->inbox->shutdown_token();
    rmm_base::log::info(kTarget, "",
                        {{"event", "commandws.run_loop_started"},
                         {"base_url", impl->config.url},
                         {"compression", impl->config.compression}});
    if (auto host = detail::plain_remote_host(impl->config.url, "ws")) {
        rmm_base::log::warn(kTarget, "bearer token travels unencrypted over plain ws://",
                            {{"event", "commandws.plain_ws"}, {"host", *host}});
    }
    // What the bound on the server's records left out is told once its window has ended,
    // whatever the connections do meanwhile, and when the client ends.
    (void)rmm_base::rt::spawn(*impl->ex, rmm_base::log::tell_left_out(impl->peer_records, token));
    auto backoff = backoff::ExponentialBackoff::create(impl->config.backoff_initial_ms,
                                                       impl->config.backoff_max_ms);
    const std::chrono::milliseconds stable_session(impl->config.stable_session_ms);
    for (;;) {
        if (token.is_cancelled()) break;
        rmm_base::log::info(kTarget, "", {{"event", "commandws.connect.attempt"}});
        auto r = co_await run_once();
        if (r) {
            // Only a connection that lasted starts the delay again: one the server ended at
            // once counts as a failed attempt (without the failure's record and metric).
            if (impl->tuning.time->monotonic() - impl->opened_at >= stable_session) backoff.reset();
        } else {
            rmm_base::log::warn(kTarget, "",
                                {{"event", "commandws.connect.err"},
                                 {"error", reader::log_text(r.error().to_string())}});
            metrics::counter_inc(metrics::kReconnects);
        }
        if (token.is_cancelled()) break;
        const auto delay = backoff.next_delay();
        auto wait = rmm_base::rt::sleep(*impl->tuning.time, delay);
        (void)co_await rmm_base::rt::first_of(rmm_base::rt::wait_cancelled(token), std::move(wait));
    }
    impl->peer_records->flush();
}

boost::asio::awaitable<tl::expected<void, WsError>> WsClient::run_once() {
    using R = tl::expected<void, WsError>;
    auto impl = impl_;
    if (!impl->ex) impl->ex = co_await boost::asio::this_coro::executor;
    const rmm_base::rt::Executor ex = *impl->ex;

    // 1-3: token, URL, endpoint.
    auto token = co_await impl->jwt->get_token();
    if (!token) co_return R(tl::unexpected(token.error()));
    auto url = build_url(impl->config.url, *token);
    if (!url) co_return R(tl::unexpected(url.error()));
    auto ep = endpoint_of(*url);
    if (!ep) co_return R(tl::unexpected(ep.error()));

    // 4-5: connect and upgrade.
    std::shared_ptr<transport::WsConnection> conn;
    if (ep->tls) {
        if (!impl->tls) {
            auto ctx = transport::make_tls_context(impl->tuning.extra_root_pem);
            if (!ctx) co_return R(tl::unexpected(ctx.error()));
            impl->tls = std::move(*ctx);
        }
        conn = transport::make_tls_connection(ex, impl->tls);
    } else {
        conn = transport::make_plain_connection(ex);
    }
    transport::ConnectOptions opts;
    opts.compression = impl->config.compression;
    opts.handshake_timeout = impl->tuning.handshake_timeout;
    auto connected = co_await conn->connect(*ep, opts);
    if (!connected) {
        conn->abort();
        co_return R(tl::unexpected(connected.error()));
    }
    impl->opened_at = impl->tuning.time->monotonic();
    rmm_base::log::info(kTarget, "websocket connected",
                        {{"event", "commandws.connect.ok"}, {"url", impl->config.url}});

    // 7-8: queue, slot, tasks.
    auto [tx, rx] = writer::make_queue(impl->config.outbound_capacity);
    impl->inbox->set_tx(tx);
    rmm_base::rt::CancellationToken conn_token;
    writer::WriterOptions wopts;
    wopts.ping_interval = impl->tuning.ping_interval;
    auto writer_task = writer::spawn_writer(ex, conn, std::move(rx), conn_token, wopts);
    auto reader_task = reader::spawn_reader(ex, conn, impl->dispatcher, impl->inbox->correlation(),
                                            tx, conn_token, impl->peer_records);
    auto heartbeat_task = heartbeat::spawn_scheduler(ex, impl->heartbeat_builder, tx, conn_token,
                                                     impl->tuning.heartbeat_periods);

    // 9: the first of shutdown, reader end, writer end, scheduler end.
    Joined<tl::expected<void, WsError>> reader_end, writer_end, heartbeat_end;
    (void)co_await rmm_base::rt::first_of(
        rmm_base::rt::wait_cancelled(impl->inbox->shutdown_token()),
        join_into(&reader_task, &reader_end), join_into(&writer_task, &writer_end),
        join_into(&heartbeat_task, &heartbeat_end));
    if (reader_end.done)
        rmm_base::log::info(
            kTarget, "",
            {{"event", "commandws.reader.exit"}, {"result", join_result_text(*reader_end.result)}});
    if (writer_end.done)
        rmm_base::log::info(
            kTarget, "",
            {{"event", "commandws.writer.exit"}, {"result", join_result_text(*writer_end.result)}});
    if (heartbeat_end.done)
        rmm_base::log::info(kTarget, "",
                            {{"event", "commandws.heartbeat.exit"},
                             {"result", join_result_text(*heartbeat_end.result)}});

    // 10-12: tear down.
    conn_token.cancel();
    auto closer = rmm_base::rt::spawn(ex, close_connection(conn, std::move(writer_task)));
    impl->inbox->correlation().cancel_all("connection_closed");
    if (impl->inbox->shutdown_token().is_cancelled()) {
        // Shutting down: give the close frame its chance before the loop ends.
        (void)co_await closer.join_for(std::chrono::seconds(3));
    }
    co_return R{};
}

}  // namespace rmm_commandws::client
