#include "veltrane_agent_server/hub/revert_notice.hpp"

#include <limits>

#include "rmm_base/rt/channel.hpp"

namespace veltrane_agent_server::hub {

namespace detail {
struct RevertChannelState {
    // Bounded only by memory: the auto-revert tasks never wait for the forwarder.
    rmm_base::rt::Channel<RevertNotice> channel{std::numeric_limits<std::size_t>::max()};
};
}  // namespace detail

// Shared by every copy of one sender; the last copy to go closes the channel.
struct RevertNoticeSender::Guard {
    explicit Guard(std::shared_ptr<detail::RevertChannelState> s) : state(std::move(s)) {}
    ~Guard() { state->channel.close(); }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    std::shared_ptr<detail::RevertChannelState> state;
};

bool RevertNoticeSender::send(RevertNotice notice) const { return guard_->state->channel.try_send(std::move(notice)); }

boost::asio::awaitable<std::optional<RevertNotice>> RevertNoticeReceiver::recv() {
    auto state = state_;
    auto next = co_await state->channel.recv();
    co_return next;
}

std::pair<RevertNoticeSender, RevertNoticeReceiver> make_revert_channel() {
    auto state = std::make_shared<detail::RevertChannelState>();
    auto guard = std::make_shared<RevertNoticeSender::Guard>(state);
    return {RevertNoticeSender(std::move(guard)), RevertNoticeReceiver(std::move(state))};
}

}  // namespace veltrane_agent_server::hub
