#include "rmm_commandws/best_effort.hpp"

#include <optional>

#include <rmm_base/rt.hpp>
#include <rmm_base/rt/select.hpp>

#include "rmm_commandws/client.hpp"
#include "rmm_commandws/metrics.hpp"

namespace rmm_commandws::client {

namespace rt = rmm_base::rt;

boost::asio::awaitable<void> request_best_effort(std::shared_ptr<InnerInbox> inbox,
                                                 std::string action, Json data,
                                                 std::chrono::milliseconds bound) {
    if (!inbox) co_return;
    std::optional<OutboundSender> tx = inbox->current_tx();
    if (!tx) co_return;
    const auto& correlation = inbox->correlation();
    auto [id, rx] = correlation.register_request();
    AgentMessage message = AgentMessage::request(id, std::move(action), std::move(data));
    // A full queue drops the request at once: the caller never waits for a slot.
    auto queued = tx->send_best_effort(std::move(message));
    if (queued && *queued) {
        auto recv_op = rx.recv();
        auto got = co_await rt::timeout(std::move(recv_op), bound);
        (void)got;
    }
    correlation.remove(id);
    metrics::gauge_set(metrics::kPendingRequests, static_cast<double>(correlation.len()));
}

}  // namespace rmm_commandws::client
