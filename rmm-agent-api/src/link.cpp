#include "rmm_agent_api/link.hpp"

#include <memory>
#include <string>
#include <utility>

namespace rmm_agent_api {

LinkPublisher::LinkPublisher(std::shared_ptr<EventPublisher> transport, Subjects subjects)
    : transport_(std::move(transport)), subjects_(std::move(subjects)) {}

std::shared_ptr<const LinkPublisher> LinkPublisher::borrowing(EventPublisher& transport,
                                                              Subjects subjects) {
    return std::make_shared<const LinkPublisher>(
        std::shared_ptr<EventPublisher>(std::shared_ptr<void>(), &transport), std::move(subjects));
}

rmm_protocol::AgentEvent LinkPublisher::envelope(
    rmm_protocol::agent_event::TimestampPrecision precision) const {
    return rmm_protocol::build_event_envelope(subjects_.tenant_id, subjects_.agent_id, precision);
}

boost::asio::awaitable<tl::expected<void, PublishError>> LinkPublisher::publish_event(
    std::string_view suffix, const rmm_protocol::AgentEvent& event) const {
    // Subject and bytes are made here, before the caller's suffix and event can go away.
    return transport_->publish(subjects_.event(suffix), event.encode_to_vec());
}

std::shared_ptr<const LinkPublisher> LinkSlot::get() const {
    std::lock_guard lock(mu_);
    return value_;
}

std::shared_ptr<EventPublisher> LinkSlot::transport() const {
    std::lock_guard lock(mu_);
    return value_ ? value_->transport() : nullptr;
}

bool LinkSlot::set(std::shared_ptr<const LinkPublisher> publisher) {
    std::lock_guard lock(mu_);
    if (value_) return false;
    value_ = std::move(publisher);
    return true;
}

}  // namespace rmm_agent_api
