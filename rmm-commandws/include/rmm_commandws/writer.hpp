// The outbound queue of one connection, its sending handle and the writer task.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include <rmm_agent_api/time_source.hpp>
#include <rmm_base/rt.hpp>

#include "rmm_commandws/error.hpp"
#include "rmm_commandws/types.hpp"

namespace rmm_commandws::transport {
class WsConnection;
}

namespace rmm_commandws::writer {

namespace detail {
struct QueueState;
}

// The receiving end of a queue (held by the writer).
class OutboundReceiver {
  public:
    // The next message; nullopt once every sender is gone (or the queue was closed) and the
    // queue is drained.
    boost::asio::awaitable<std::optional<AgentMessage>> recv() const;
    // As `recv`, into `out`, but an aborted wait ends quietly with false (nothing taken).
    boost::asio::awaitable<bool> recv_unless_aborted(std::optional<AgentMessage>& out) const;
    // Closes the queue: later sends fail with ChannelClosed.
    void close() const;
    std::size_t queued() const;

  private:
    friend std::pair<class OutboundSender, OutboundReceiver> make_queue(std::size_t capacity);
    explicit OutboundReceiver(std::shared_ptr<detail::QueueState> s) : s_(std::move(s)) {}
    std::shared_ptr<detail::QueueState> s_;
};

// A cloneable handle on one connection's queue. When the last clone is dropped, the writer
// is told that no sender is left.
class OutboundSender {
  public:
    // Queues without waiting: true when queued, false when dropped because the queue is
    // full (counted under veltrane_ws_telemetry_dropped_total{kind}), ChannelClosed when
    // the queue is closed.
    [[nodiscard]] tl::expected<bool, WsError> send_best_effort(AgentMessage message) const;
    // Waits (without a time limit, first come first served) for a free slot.
    boost::asio::awaitable<tl::expected<void, WsError>> send_blocking(AgentMessage message) const;
    // "request", "response" and "terminal_exit" wait for a slot; every other kind is sent
    // best effort and a drop still counts as success.
    boost::asio::awaitable<tl::expected<void, WsError>> send(AgentMessage message) const;

  private:
    friend std::pair<OutboundSender, OutboundReceiver> make_queue(std::size_t capacity);
    struct Handle;
    explicit OutboundSender(std::shared_ptr<Handle> h) : h_(std::move(h)) {}
    std::shared_ptr<Handle> h_;
};

// A new queue with `capacity` slots (at least 1; 0 is raised to 1).
std::pair<OutboundSender, OutboundReceiver> make_queue(std::size_t capacity);

struct WriterOptions {
    rmm_base::rt::Clock::duration ping_interval = std::chrono::seconds(30);
    // Bound on sending the closing frame at the end.
    rmm_base::rt::Clock::duration close_timeout = std::chrono::seconds(2);
    // The clock pings are scheduled on (its monotonic time).
    const rmm_agent_api::TimeSource* time = &rmm_agent_api::system_time();
};

// Sends pings (first at once, then every ping_interval) and the queued messages until the
// token is cancelled or every sender is gone; then sends a close frame and closes the
// sending half. The queue is closed when the task ends.
rmm_base::rt::TaskHandle<tl::expected<void, WsError>> spawn_writer(
    const rmm_base::rt::Executor& ex, std::shared_ptr<transport::WsConnection> conn,
    OutboundReceiver rx, rmm_base::rt::CancellationToken token, WriterOptions options = {});

}  // namespace rmm_commandws::writer

namespace rmm_commandws {
using writer::OutboundSender;
}
