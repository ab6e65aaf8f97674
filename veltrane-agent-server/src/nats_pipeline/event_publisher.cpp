#include "veltrane_agent_server/nats_pipeline/event_publisher.hpp"

namespace veltrane_agent_server::nats_pipeline {
namespace {

class NatsEventPublisher final : public rmm_agent_api::EventPublisher {
public:
    explicit NatsEventPublisher(rmm_nats_transport::NatsClient client) : client_(std::move(client)) {}

    boost::asio::awaitable<tl::expected<void, rmm_agent_api::PublishError>> publish(std::string subject,
                                                                                    rmm_agent_api::Bytes payload) override {
        auto op = client_.publish_raw(std::move(subject), std::move(payload));
        auto sent = co_await std::move(op);
        if (!sent) co_return tl::unexpected(rmm_agent_api::PublishError{sent.error().to_string()});
        co_return tl::expected<void, rmm_agent_api::PublishError>{};
    }

    [[nodiscard]] std::int64_t max_payload() const override { return client_.max_payload(); }

private:
    rmm_nats_transport::NatsClient client_;
};

}  // namespace

std::shared_ptr<rmm_agent_api::EventPublisher> nats_event_publisher(rmm_nats_transport::NatsClient client) {
    return std::make_shared<NatsEventPublisher>(std::move(client));
}

}  // namespace veltrane_agent_server::nats_pipeline
