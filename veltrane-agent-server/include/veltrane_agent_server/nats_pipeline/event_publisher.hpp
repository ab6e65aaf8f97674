// The event publisher of the interfaces over the NATS link's client.
#pragma once

#include <memory>

#include <rmm_agent_api/publisher.hpp>
#include <rmm_nats_transport/client.hpp>

namespace veltrane_agent_server::nats_pipeline {

// Publishes through `publish_raw` (the transport's error text on failure); the largest
// payload is the connected server's.
std::shared_ptr<rmm_agent_api::EventPublisher> nats_event_publisher(rmm_nats_transport::NatsClient client);

}  // namespace veltrane_agent_server::nats_pipeline
