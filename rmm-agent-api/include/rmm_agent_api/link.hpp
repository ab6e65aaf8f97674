// The agent's events on its link: one publisher that owns the agent's subjects and the event
// envelope, so that no feature spells a subject or fills the envelope's ids itself, and the
// slot where features find that publisher (none until the link is up).
//
//   if (auto link = ctx.link->get()) {
//       auto event = link->envelope();
//       event.event = rmm_protocol::FimEvent{...};
//       auto sent = co_await link->publish_event("fim_event", event);
//   } else {
//       // no link: the feature's own "no publisher" path
//   }
#pragma once

#include <memory>
#include <mutex>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "rmm_agent_api/publisher.hpp"
#include "rmm_agent_api/subjects.hpp"
#include "rmm_protocol/agent_event.hpp"

namespace rmm_agent_api {

// The link's publisher with this agent's subjects. Safe to share between tasks.
class LinkPublisher {
  public:
    LinkPublisher(std::shared_ptr<EventPublisher> transport, Subjects subjects);
    // A publisher over a transport the caller keeps alive while it is used (a command's own
    // publisher, which lives as long as the command loop).
    [[nodiscard]] static std::shared_ptr<const LinkPublisher> borrowing(EventPublisher& transport,
                                                                        Subjects subjects);

    [[nodiscard]] const Subjects& subjects() const noexcept { return subjects_; }
    // The bare publisher (for code that publishes on a subject of `subjects()` itself).
    [[nodiscard]] const std::shared_ptr<EventPublisher>& transport() const noexcept {
        return transport_;
    }

    // A new envelope without payload, stamped now, with this agent's tenant and agent ids.
    [[nodiscard]] rmm_protocol::AgentEvent envelope(
        rmm_protocol::agent_event::TimestampPrecision precision =
            rmm_protocol::agent_event::TimestampPrecision::Nanoseconds) const;

    // Publishes the encoded event on "…event.{suffix}" and waits for the local flush. The
    // subject and the bytes are made at the call: `suffix` and `event` need not outlive it.
    [[nodiscard]] boost::asio::awaitable<tl::expected<void, PublishError>> publish_event(
        std::string_view suffix, const rmm_protocol::AgentEvent& event) const;

  private:
    std::shared_ptr<EventPublisher> transport_;
    Subjects subjects_;
};

// Where the link's publisher is found: empty until the link has come up, then set once for
// the life of the process. Read from any thread.
class LinkSlot {
  public:
    // The publisher; none while there is no link.
    [[nodiscard]] std::shared_ptr<const LinkPublisher> get() const;
    // The bare publisher; none while there is no link.
    [[nodiscard]] std::shared_ptr<EventPublisher> transport() const;
    // False (and nothing changed) when it was set before.
    bool set(std::shared_ptr<const LinkPublisher> publisher);

  private:
    mutable std::mutex mu_;
    std::shared_ptr<const LinkPublisher> value_;
};

}  // namespace rmm_agent_api
