// The outbound queue of a connection and its sending handle.
#include <rmm_base/log.hpp>

#include "rmm_commandws/metrics.hpp"
#include "rmm_commandws/writer.hpp"

namespace rmm_commandws::writer {

namespace detail {
struct QueueState {
    explicit QueueState(std::size_t capacity) : ch(capacity) {}
    rmm_base::rt::Channel<AgentMessage> ch;
};
}  // namespace detail

// Shared by every clone of one sender; its end means that no sender is left.
struct OutboundSender::Handle {
    explicit Handle(std::shared_ptr<detail::QueueState> s) : state(std::move(s)) {}
    ~Handle() { state->ch.close(); }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    std::shared_ptr<detail::QueueState> state;
};

namespace {

void set_depth(const detail::QueueState& s) {
    metrics::gauge_set(metrics::kOutboundQueueDepth, static_cast<double>(s.ch.size()));
}

bool waits_for_slot(const AgentMessage& m) {
    return m.kind == AgentMessage::Kind::Request || m.kind == AgentMessage::Kind::Response ||
           m.kind == AgentMessage::Kind::TerminalExit;
}

}  // namespace

std::pair<OutboundSender, OutboundReceiver> make_queue(std::size_t capacity) {
    auto state = std::make_shared<detail::QueueState>(capacity ? capacity : 1);
    return {OutboundSender(std::make_shared<OutboundSender::Handle>(state)),
            OutboundReceiver(state)};
}

tl::expected<bool, WsError> OutboundSender::send_best_effort(AgentMessage message) const {
    auto& s = *h_->state;
    const std::string_view kind = message.kind_name();
    if (s.ch.try_send(message)) {
        set_depth(s);
        return true;
    }
    if (s.ch.is_closed()) return tl::unexpected(WsError::channel_closed());
    metrics::counter_inc_labeled(metrics::kTelemetryDropped, "kind", kind);
    return false;
}

boost::asio::awaitable<tl::expected<void, WsError>> OutboundSender::send_blocking(
    AgentMessage message) const {
    auto h = h_;
    const bool queued = co_await h->state->ch.send(std::move(message));
    if (!queued) {
        tl::expected<void, WsError> r = tl::make_unexpected(WsError::channel_closed());
        co_return r;
    }
    set_depth(*h->state);
    co_return tl::expected<void, WsError>{};
}

boost::asio::awaitable<tl::expected<void, WsError>> OutboundSender::send(
    AgentMessage message) const {
    if (waits_for_slot(message)) {
        auto r = co_await send_blocking(std::move(message));
        co_return r;
    }
    auto r = send_best_effort(std::move(message));
    if (!r) {
        tl::expected<void, WsError> e(tl::unexpected(r.error()));
        co_return e;
    }
    co_return tl::expected<void, WsError>{};
}

boost::asio::awaitable<std::optional<AgentMessage>> OutboundReceiver::recv() const {
    auto s = s_;
    auto m = co_await s->ch.recv();
    co_return m;
}

boost::asio::awaitable<bool> OutboundReceiver::recv_unless_aborted(
    std::optional<AgentMessage>& out) const {
    auto s = s_;
    const bool received = co_await s->ch.recv_unless_aborted(out);
    co_return received;
}

void OutboundReceiver::close() const {
    s_->ch.close();
}

std::size_t OutboundReceiver::queued() const {
    return s_->ch.size();
}

}  // namespace rmm_commandws::writer
