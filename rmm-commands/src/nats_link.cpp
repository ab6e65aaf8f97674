#include "rmm_commands/nats_link.hpp"

#include <utility>

namespace rmm_commands {

namespace {

class SubscriptionStream final : public CommandStream {
  public:
    explicit SubscriptionStream(rmm_nats_transport::Subscription sub) : sub_(std::move(sub)) {}
    boost::asio::awaitable<std::optional<rmm_nats_transport::Message>> next() override {
        return sub_.next();
    }

  private:
    rmm_nats_transport::Subscription sub_;
};

class ClientLink final : public NatsLink {
  public:
    explicit ClientLink(rmm_nats_transport::NatsClient client) : client_(std::move(client)) {}

    boost::asio::awaitable<tl::expected<std::unique_ptr<CommandStream>, NatsTransportError>>
    subscribe_commands() override {
        auto sub = co_await client_.subscribe_commands();
        if (!sub) co_return tl::unexpected(std::move(sub.error()));
        co_return std::make_unique<SubscriptionStream>(std::move(*sub));
    }

    boost::asio::awaitable<tl::expected<void, NatsTransportError>> publish_raw(
        std::string subject, Bytes payload) override {
        return client_.publish_raw(std::move(subject), std::move(payload));
    }

    [[nodiscard]] std::int64_t max_payload() const override { return client_.max_payload(); }

  private:
    rmm_nats_transport::NatsClient client_;
};

}  // namespace

boost::asio::awaitable<tl::expected<void, rmm_agent_api::PublishError>> NatsLink::publish(
    std::string subject, Bytes payload) {
    auto op = publish_raw(std::move(subject), std::move(payload));
    auto sent = co_await std::move(op);
    if (!sent) co_return tl::unexpected(rmm_agent_api::PublishError{sent.error().to_string()});
    co_return tl::expected<void, rmm_agent_api::PublishError>{};
}

std::shared_ptr<NatsLink> make_nats_link(rmm_nats_transport::NatsClient client) {
    return std::make_shared<ClientLink>(std::move(client));
}

}  // namespace rmm_commands
