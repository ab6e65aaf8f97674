// The table of requests waiting for their response.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "rmm_commandws/types.hpp"

namespace rmm_commandws::correlation {

namespace detail {
struct Slot;
struct Table;
}  // namespace detail

// The receiving end of a one-shot reply slot.
class ReplyReceiver {
  public:
    ReplyReceiver() = default;
    // The value, or nullopt once the slot is closed without one (cancelled or replaced).
    boost::asio::awaitable<std::optional<Json>> recv() const;

  private:
    friend class CorrelationMap;
    explicit ReplyReceiver(std::shared_ptr<detail::Slot> s) : s_(std::move(s)) {}
    std::shared_ptr<detail::Slot> s_;
};

// A cheap, cloneable handle on one shared table (sharded, each shard behind a
// reader-writer lock). Every change sets veltrane_ws_pending_requests.
class CorrelationMap {
  public:
    CorrelationMap();

    // A fresh random v4 request id and the receiving end of its reply slot.
    std::pair<std::string, ReplyReceiver> register_request() const;
    // Hands `value` to the pending request `id`; false when nobody waits under that id.
    bool fulfil(std::string_view id, Json value) const;
    // Removes the entry without a value (used when the waiting caller gives up).
    void remove(std::string_view id) const;
    // Removes every pending request (each waiting caller fails at once); logs
    // commandws.correlation.cancel_all when at least one was removed.
    void cancel_all(std::string_view reason) const;
    std::size_t len() const;

  private:
    std::shared_ptr<detail::Table> t_;
};

}  // namespace rmm_commandws::correlation

namespace rmm_commandws {
using correlation::CorrelationMap;
}
