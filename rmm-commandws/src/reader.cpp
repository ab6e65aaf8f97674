// The reader task of a connection.
#include "rmm_commandws/reader.hpp"

#include <malloc.h>

#include <rmm_base/log.hpp>
#include <rmm_base/log_budget.hpp>

#include "rmm_commandws/metrics.hpp"
#include "transport.hpp"

namespace rmm_commandws::reader {

namespace {

constexpr std::string_view kTarget = "rmm_commandws::reader";
// The records a peer's frames give, one per frame.
constexpr std::string_view kBinaryFrame = "commandws.reader.binary_frame";
constexpr std::string_view kJsonDecode = "commandws.reader.json_decode";
constexpr std::string_view kFrameRecv = "commandws.reader.frame_recv";
constexpr std::string_view kOrphanResponse = "commandws.reader.orphan_response";
constexpr std::string_view kDispatchErr = "commandws.reader.dispatch_err";
using rmm_base::log::Level;
constexpr std::size_t kPreviewChars = 120;
// Frames from this size on give their memory back to the system once handled.
constexpr std::size_t kTrimAfterBytes = std::size_t{1} << 20;
using Result = tl::expected<void, WsError>;

// The first `n` characters (UTF-8 code points; bytes where the text is not valid UTF-8).
std::string preview(std::string_view text, std::size_t n) {
    std::size_t i = 0, chars = 0;
    while (i < text.size() && chars < n) {
        const auto c = static_cast<unsigned char>(text[i]);
        std::size_t len = c < 0x80           ? 1
                          : (c >> 5) == 0x6  ? 2
                          : (c >> 4) == 0xE  ? 3
                          : (c >> 3) == 0x1E ? 4
                                             : 1;
        if (i + len > text.size()) len = 1;
        for (std::size_t k = 1; k < len; ++k)
            if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) {
                len = 1;
                break;
            }
        i += len;
        ++chars;
    }
    return std::string(text.substr(0, i));
}

}  // namespace

std::string log_text(std::string_view text) {
    if (text.size() <= kLogTextBytes) return std::string(text);
    std::size_t end = kLogTextBytes;
    // Back to the start of the character the bound falls in (continuation bytes 10xxxxxx).
    for (int k = 0; k < 3 && end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80; ++k)
        --end;
    return std::string(text.substr(0, end)) + "...[cut from " + std::to_string(text.size()) +
           " bytes]";
}

namespace {

boost::asio::awaitable<Result> reader_body(std::shared_ptr<transport::WsConnection> conn,
                                           std::shared_ptr<CommandDispatcher> dispatcher,
                                           CorrelationMap correlation, OutboundSender sender,
                                           rmm_base::rt::CancellationToken token,
                                           std::shared_ptr<rmm_base::log::RecordBudget> records) {
    using Kind = transport::Frame::Kind;
    for (;;) {
        if (token.is_cancelled()) co_return Result{};
        // The read is not cancelled from here: the connection's teardown closes the socket,
        // which ends it.
        transport::Frame f = co_await conn->read();
        if (token.is_cancelled()) co_return Result{};
        switch (f.kind) {
            case Kind::Eof:
                rmm_base::log::info(kTarget, "", {{"event", "commandws.reader.eof"}});
                co_return Result{};
            case Kind::Error:
                rmm_base::log::warn(
                    kTarget, "",
                    {{"event", "commandws.reader.error"}, {"error", f.error->to_string()}});
                co_return Result(tl::unexpected(*f.error));
            case Kind::Close: {
                constexpr std::string_view msg = "server sent close frame";
                if (f.code && f.reason)
                    rmm_base::log::info(kTarget, msg,
                                        {{"event", "commandws.reader.close"},
                                         {"code", *f.code},
                                         {"reason", log_text(*f.reason)}});
                else if (f.code)
                    rmm_base::log::info(kTarget, msg,
                                        {{"event", "commandws.reader.close"}, {"code", *f.code}});
                else
                    rmm_base::log::info(kTarget, msg, {{"event", "commandws.reader.close"}});
                co_return Result{};
            }
            case Kind::Binary:
                if (records->admit(Level::Warn, kBinaryFrame))
                    rmm_base::log::warn(kTarget, "unexpected binary frame; ignoring",
                                        {{"event", kBinaryFrame}, {"bytes", f.data.size()}});
                break;
            case Kind::Text:
                co_await handle_text(f.data, dispatcher, correlation, sender, *records);
                if (f.data.size() >= kTrimAfterBytes) {
                    // The text and its tree are freed by now; hand the free pages back, so
                    // that the next large frame, read on another thread's heap, does not
                    // add its peak to this one's.
                    f = transport::Frame{};
                    ::malloc_trim(0);
                }
                break;
        }
    }
}

}  // namespace

boost::asio::awaitable<void> handle_text(std::string_view text,
                                         const std::shared_ptr<CommandDispatcher>& dispatcher,
                                         const CorrelationMap& correlation,
                                         const OutboundSender& sender,
                                         rmm_base::log::RecordBudget& records) {
    auto env = types::read_envelope(text);
    if (!env) {
        if (records.admit(Level::Warn, kJsonDecode))
            rmm_base::log::warn(kTarget, "",
                                {{"event", kJsonDecode},
                                 {"error", log_text(env.error())},
                                 {"preview", preview(text, kPreviewChars)}});
        co_return;
    }
    if (records.admit(Level::Info, kFrameRecv)) {
        if (env->correlation_id)
            rmm_base::log::info(kTarget, "",
                                {{"event", kFrameRecv},
                                 {"kind", log_text(env->type)},
                                 {"correlation_id", log_text(*env->correlation_id)},
                                 {"bytes", text.size()}});
        else
            rmm_base::log::info(
                kTarget, "",
                {{"event", kFrameRecv}, {"kind", log_text(env->type)}, {"bytes", text.size()}});
    }
    metrics::counter_inc_labeled(metrics::kCommandsReceived, "type", env->type);
    if (env->type == "response" && env->correlation_id) {
        const std::string id = *env->correlation_id;
        Json value = env->payload ? std::move(*env->payload) : Json();
        if (!correlation.fulfil(id, std::move(value)) &&
            records.admit(Level::Warn, kOrphanResponse))
            rmm_base::log::warn(kTarget, "response for unknown correlation id",
                                {{"event", kOrphanResponse}, {"correlation_id", log_text(id)}});
        co_return;
    }
    const ServerMessage msg = ServerMessage::from_envelope(std::move(*env));
    auto r = co_await dispatcher->dispatch(msg, sender);
    if (!r && records.admit(Level::Warn, kDispatchErr))
        rmm_base::log::warn(kTarget, "",
                            {{"event", kDispatchErr}, {"error", log_text(r.error().to_string())}});
}

rmm_base::rt::TaskHandle<tl::expected<void, WsError>> spawn_reader(
    const rmm_base::rt::Executor& ex, std::shared_ptr<transport::WsConnection> conn,
    std::shared_ptr<CommandDispatcher> dispatcher, CorrelationMap correlation,
    OutboundSender sender, rmm_base::rt::CancellationToken token,
    std::shared_ptr<rmm_base::log::RecordBudget> peer_records) {
    return rmm_base::rt::spawn(
        ex, reader_body(std::move(conn), std::move(dispatcher), std::move(correlation),
                        std::move(sender), std::move(token), std::move(peer_records)));
}

}  // namespace rmm_commandws::reader
