// The terminal output stream: every output chunk and the end of every session as one
// AgentEvent on the agent's link.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <rmm_agent_api/publisher.hpp>
#include <rmm_protocol/agent_event.hpp>

#include "rmm_pty/session.hpp"

namespace rmm_pty::nats_sink {

class NatsTerminalOutputSink final : public session::OutputSink {
  public:
    NatsTerminalOutputSink(std::shared_ptr<rmm_agent_api::EventPublisher> client,
                           std::string tenant_id, std::string agent_id);

    // The envelope of `payload` with this sink's ids.
    rmm_protocol::AgentEvent build_envelope(rmm_protocol::agent_event::Event payload) const;

    boost::asio::awaitable<tl::expected<void, session::RmmError>> send_output(
        const types::SessionId& id, std::uint64_t seq, std::string_view bytes) override;
    boost::asio::awaitable<tl::expected<void, session::RmmError>> send_exit(
        session::TerminalExitInfo info) override;

  private:
    // Publishes `event` on "…event.terminal.{kind}"; a failure (or no link) is logged as
    // "nats.terminal.{kind}.publish_err" with the session id. Never fails.
    boost::asio::awaitable<void> publish(std::string_view kind, std::string session_id,
                                         rmm_protocol::AgentEvent event);

    std::shared_ptr<rmm_agent_api::EventPublisher> client_;
    std::string tenant_id_;
    std::string agent_id_;
};

}  // namespace rmm_pty::nats_sink
