// The terminal output stream: every output chunk and the end of every session as one
// AgentEvent on the agent's link.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <rmm_agent_api/link.hpp>
#include <rmm_agent_api/time_source.hpp>
#include <rmm_protocol/agent_event.hpp>

#include "rmm_pty/session.hpp"

namespace rmm_pty::nats_sink {

class NatsTerminalOutputSink final : public session::OutputSink {
  public:
    // No link: every event is logged as not sent. The payloads are stamped on `time`.
    NatsTerminalOutputSink(std::shared_ptr<const rmm_agent_api::LinkPublisher> link,
                           const rmm_agent_api::TimeSource* time = &rmm_agent_api::system_time());

    // The envelope of `payload` with the link's ids (none without a link).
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

    std::shared_ptr<const rmm_agent_api::LinkPublisher> link_;
    const rmm_agent_api::TimeSource* time_;
};

}  // namespace rmm_pty::nats_sink
