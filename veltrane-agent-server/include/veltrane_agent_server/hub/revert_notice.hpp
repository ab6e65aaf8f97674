// Notices of reverted firewall changes and the unbounded channel that carries them from
// the firewall session keeper (its auto-revert tasks and the revert command) to the
// forwarder that publishes them. The channel closes when the last sender copy is gone.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

namespace veltrane_agent_server::hub {

struct RevertNotice {
    std::string session_id;
    // "expired" (rolled back after the confirmation window), "error" (the rollback failed)
    // or "manual" (the revert command).
    std::string status;
    std::optional<std::string> message;
};

namespace detail {
struct RevertChannelState;
}

class RevertNoticeSender {
public:
    // Queues the notice without waiting (the queue is unbounded).
    bool send(RevertNotice notice) const;

private:
    friend std::pair<RevertNoticeSender, class RevertNoticeReceiver> make_revert_channel();
    struct Guard;
    explicit RevertNoticeSender(std::shared_ptr<Guard> guard) : guard_(std::move(guard)) {}
    std::shared_ptr<Guard> guard_;
};

class RevertNoticeReceiver {
public:
    // The next notice; nothing once every sender is gone and the queue is drained.
    boost::asio::awaitable<std::optional<RevertNotice>> recv();

private:
    friend std::pair<RevertNoticeSender, RevertNoticeReceiver> make_revert_channel();
    explicit RevertNoticeReceiver(std::shared_ptr<detail::RevertChannelState> state) : state_(std::move(state)) {}
    std::shared_ptr<detail::RevertChannelState> state_;
};

std::pair<RevertNoticeSender, RevertNoticeReceiver> make_revert_channel();

}  // namespace veltrane_agent_server::hub
