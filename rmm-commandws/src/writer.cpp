// The writer task of a connection.
#include "rmm_commandws/writer.hpp"

#include <rmm_base/log.hpp>
#include <rmm_base/rt/select.hpp>

#include "rmm_commandws/metrics.hpp"
#include "transport.hpp"

namespace rmm_commandws::writer {

namespace {

constexpr std::string_view kTarget = "rmm_commandws::writer";
using Result = tl::expected<void, WsError>;

struct Received {
    bool done = false;
    std::optional<AgentMessage> message;
};

boost::asio::awaitable<void> recv_into(OutboundReceiver rx, Received* out) {
    std::optional<AgentMessage> m;
    const bool received = co_await rx.recv_unless_aborted(m);
    if (!received) co_return;
    out->message = std::move(m);
    out->done = true;
}

boost::asio::awaitable<Result> writer_body(std::shared_ptr<transport::WsConnection> conn,
                                           OutboundReceiver rx,
                                           rmm_base::rt::CancellationToken token,
                                           WriterOptions options) {
    using rmm_base::rt::Clock;
    const rmm_agent_api::TimeSource& time = *options.time;
    Clock::time_point next_ping = time.monotonic();  // the first ping goes out at once
    Result result{};
    bool closing = false;
    while (!closing) {
        Received got;
        (void)co_await rmm_base::rt::first_of(rmm_base::rt::wait_cancelled(token),
                                              rmm_base::rt::wait_until(next_ping),
                                              recv_into(rx, &got));
        if (token.is_cancelled()) break;
        if (time.monotonic() >= next_ping) {
            auto r = co_await conn->ping();
            if (!r) {
                rmm_base::log::warn(
                    kTarget, "",
                    {{"event", "commandws.writer.ping_fail"}, {"error", r.error().to_string()}});
                result = tl::unexpected(r.error());
                break;
            }
            next_ping += options.ping_interval;
            if (next_ping <= time.monotonic()) next_ping = time.monotonic() + options.ping_interval;
        }
        if (got.done) {
            if (!got.message) break;  // every sender is gone
            std::string text;
            try {
                text = types::write_envelope(std::move(*got.message).into_envelope());
            } catch (const std::exception& e) {
                result = tl::unexpected(WsError::json_encode(e.what()));
                break;
            }
            auto r = co_await conn->write_text(std::move(text));
            if (!r) {
                rmm_base::log::warn(
                    kTarget, "",
                    {{"event", "commandws.writer.send_fail"}, {"error", r.error().to_string()}});
                result = tl::unexpected(r.error());
                break;
            }
            metrics::gauge_set(metrics::kOutboundQueueDepth, static_cast<double>(rx.queued()));
        }
        (void)closing;
    }
    rx.close();
    if (result) {
        // Cancellation or no sender left: a close frame without code or reason; failures
        // are ignored.
        (void)co_await conn->close();
    }
    co_return result;
}

}  // namespace

rmm_base::rt::TaskHandle<tl::expected<void, WsError>> spawn_writer(
    const rmm_base::rt::Executor& ex, std::shared_ptr<transport::WsConnection> conn,
    OutboundReceiver rx, rmm_base::rt::CancellationToken token, WriterOptions options) {
    return rmm_base::rt::spawn(
        ex, writer_body(std::move(conn), std::move(rx), std::move(token), options));
}

}  // namespace rmm_commandws::writer
