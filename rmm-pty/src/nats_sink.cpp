#include "rmm_pty/nats_sink.hpp"

#include <rmm_base/log.hpp>
#include <rmm_protocol/timestamp.hpp>

namespace rmm_pty::nats_sink {
namespace {

namespace log = rmm_base::log;
constexpr std::string_view kTarget = "veltrane_agent_server::nats_terminal_sink";

}  // namespace

NatsTerminalOutputSink::NatsTerminalOutputSink(
    std::shared_ptr<const rmm_agent_api::LinkPublisher> link, const rmm_agent_api::TimeSource* time)
    : link_(std::move(link)), time_(time) {}

rmm_protocol::AgentEvent NatsTerminalOutputSink::build_envelope(
    rmm_protocol::agent_event::Event payload) const {
    rmm_protocol::AgentEvent event;
    if (link_) event = link_->envelope();
    event.event = std::move(payload);
    return event;
}

boost::asio::awaitable<void> NatsTerminalOutputSink::publish(std::string_view kind,
                                                             std::string session_id,
                                                             rmm_protocol::AgentEvent event) {
    std::string error = "no NATS link";
    if (link_) {
        auto op = link_->publish_event("terminal." + std::string(kind), event);
        auto sent = co_await std::move(op);
        if (sent) co_return;
        error = sent.error().to_string();
    }
    log::warn(kTarget, "",
              {{"event", "nats.terminal." + std::string(kind) + ".publish_err"},
               {"session_id", std::move(session_id)},
               {"error", std::move(error)}});
}

boost::asio::awaitable<tl::expected<void, session::RmmError>> NatsTerminalOutputSink::send_output(
    const types::SessionId& id, std::uint64_t, std::string_view bytes) {
    rmm_protocol::TerminalOutputEvent payload;
    payload.session_id = id.str();
    payload.data = std::string(bytes);
    payload.timestamp = rmm_protocol::Timestamp::now(*time_);
    auto op = publish("output", id.str(), build_envelope(std::move(payload)));
    co_await std::move(op);
    co_return tl::expected<void, session::RmmError>{};
}

boost::asio::awaitable<tl::expected<void, session::RmmError>> NatsTerminalOutputSink::send_exit(
    session::TerminalExitInfo info) {
    std::string id = info.session_id;
    rmm_protocol::TerminalExitEvent payload;
    payload.session_id = std::move(info.session_id);
    payload.exit_code = info.exit_code;
    payload.timestamp = rmm_protocol::Timestamp::now(*time_);
    payload.reason = "normal";
    auto op = publish("exit", std::move(id), build_envelope(std::move(payload)));
    co_await std::move(op);
    co_return tl::expected<void, session::RmmError>{};
}

}  // namespace rmm_pty::nats_sink
