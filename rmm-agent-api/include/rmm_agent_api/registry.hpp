// The typed command-handler registry. A feature registers one handler per command kind:
//
//   registry.on<rmm_protocol::RestartCommand>(
//       [state](rmm_agent_api::CommandContext& ctx, const rmm_protocol::RestartCommand& cmd)
//           -> boost::asio::awaitable<rmm_protocol::CommandReply> { ... });
//
// The kind's tag is the command type's place in the envelope's one-of; a type that is not
// a command does not compile. A kind with no handler keeps the command plane's default
// answer. Registration happens during wiring, before the command loop starts; lookups
// after that are read-only and need no lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "rmm_agent_api/publisher.hpp"
#include "rmm_agent_api/subjects.hpp"
#include "rmm_agent_api/time_source.hpp"
#include "rmm_base/rt/runtime.hpp"
#include "rmm_protocol/command_envelope.hpp"
#include "rmm_protocol/command_reply.hpp"

namespace rmm_agent_api {

using rmm_protocol::CommandReply;
using CommandVariant = rmm_protocol::command_envelope::CommandOneOf::Variant;

// What one handler is given; valid for the duration of the handler's call.
struct CommandContext {
    const rmm_protocol::CommandEnvelope& envelope;
    rmm_base::rt::Executor executor;
    // The link's publisher (events and follow-up messages of the command).
    EventPublisher& publisher;
    const Subjects& subjects;
    const TimeSource& clock;

    [[nodiscard]] const std::string& correlation_id() const noexcept {
        return envelope.correlation_id;
    }
};

using CommandHandler = std::function<boost::asio::awaitable<CommandReply>(CommandContext&)>;

// True for the command types of the envelope's one-of.
template <class Cmd>
inline constexpr bool kIsCommand = rmm_protocol::command_envelope::kIsCommand<Cmd>;

// The command type's tag (its field number in the one-of).
template <class Cmd>
constexpr std::uint32_t command_tag() {
    return rmm_protocol::command_envelope::tag_of<Cmd>();
}

class HandlerRegistry {
  public:
    template <class Cmd, class F>
    void on(F handler) {
        static_assert(kIsCommand<Cmd>,
                      "registry.on<T>: T is not a command of the envelope's one-of");
        static_assert(
            std::is_invocable_r_v<boost::asio::awaitable<CommandReply>, F&, CommandContext&,
                                  const Cmd&>,
            "handler must be callable as awaitable<CommandReply>(CommandContext&, const Cmd&)");
        handlers_[command_tag<Cmd>()] = [h = std::move(handler)](CommandContext& ctx) mutable {
            return h(ctx, std::get<Cmd>(*ctx.envelope.command));
        };
    }

    // The handler of a kind, or none.
    [[nodiscard]] const CommandHandler* find(std::uint32_t tag) const {
        auto it = handlers_.find(tag);
        return it == handlers_.end() ? nullptr : &it->second;
    }
    [[nodiscard]] bool has(std::uint32_t tag) const { return handlers_.count(tag) != 0; }
    [[nodiscard]] std::size_t size() const noexcept { return handlers_.size(); }

    // Moves the handlers of `other` into this registry (a kind of both: `other`'s handler).
    void take_all(HandlerRegistry&& other) {
        for (auto& [tag, handler] : other.handlers_) handlers_[tag] = std::move(handler);
        other.handlers_.clear();
    }

  private:
    std::map<std::uint32_t, CommandHandler> handlers_;
};

}  // namespace rmm_agent_api
