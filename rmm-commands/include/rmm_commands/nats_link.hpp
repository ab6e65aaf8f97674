// The two operations the command plane needs of the NATS link: the command subscription
// and raw publishing. The link is also the handlers' event publisher, so one object serves
// the loop and the command context. `make_nats_link` adapts the transport's NatsClient;
// tests may supply their own implementation to script failures.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "rmm_agent_api/publisher.hpp"
#include "rmm_nats_transport/client.hpp"
#include "rmm_nats_transport/error.hpp"

namespace rmm_commands {

using rmm_nats_transport::NatsTransportError;
using Bytes = std::vector<std::uint8_t>;

// One subscription's messages in arrival order; nothing once the stream has ended.
class CommandStream {
  public:
    virtual ~CommandStream() = default;
    virtual boost::asio::awaitable<std::optional<rmm_nats_transport::Message>> next() = 0;
};

class NatsLink : public rmm_agent_api::EventPublisher {
  public:
    // "tenant.{tenant_id}.agent.{agent_id}.cmd.>"
    virtual boost::asio::awaitable<tl::expected<std::unique_ptr<CommandStream>, NatsTransportError>>
    subscribe_commands() = 0;
    // Hands the message to the connection and waits for the local flush.
    virtual boost::asio::awaitable<tl::expected<void, NatsTransportError>> publish_raw(
        std::string subject, Bytes payload) = 0;

    // The event publisher: `publish_raw` with the transport's error text.
    boost::asio::awaitable<tl::expected<void, rmm_agent_api::PublishError>> publish(
        std::string subject, Bytes payload) override;
};

// The link over a connected client (the handle is copied; the connection is shared).
std::shared_ptr<NatsLink> make_nats_link(rmm_nats_transport::NatsClient client);

}  // namespace rmm_commands
