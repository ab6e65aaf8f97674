// Runs one command through its registered handler on a runtime, as the command loop does, and
// gives its reply. Events the handler publishes are dropped. The caller links rmm_agent_api
// (every feature does).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>

#include <rmm_agent_api/publisher.hpp>
#include <rmm_agent_api/registry.hpp>
#include <rmm_agent_api/subjects.hpp>
#include <rmm_agent_api/time_source.hpp>
#include <rmm_base/rt.hpp>
#include <rmm_protocol/command_envelope.hpp>
#include <rmm_protocol/command_reply.hpp>

namespace rmm_testing {

// A publisher that accepts every event and keeps none.
class NullPublisher final : public rmm_agent_api::EventPublisher {
  public:
    boost::asio::awaitable<tl::expected<void, rmm_agent_api::PublishError>> publish(
        std::string /*subject*/, rmm_agent_api::Bytes /*payload*/) override {
        co_return tl::expected<void, rmm_agent_api::PublishError>{};
    }
    std::int64_t max_payload() const override { return 1 << 20; }
};

// The correlation id of every envelope run_command builds.
inline constexpr const char* kHandlerCorrelationId = "corr-1";

// The reply of the handler registered for Cmd; a test failure (and an empty reply) when
// none is registered.
template <class Cmd>
rmm_protocol::CommandReply run_command(rmm_base::rt::Runtime& runtime,
                                       const rmm_agent_api::HandlerRegistry& registry, Cmd cmd) {
    const rmm_agent_api::CommandHandler* handler = registry.find(rmm_agent_api::command_tag<Cmd>());
    if (handler == nullptr) {
        ADD_FAILURE() << "no handler registered for command tag "
                      << rmm_agent_api::command_tag<Cmd>();
        return {};
    }
    rmm_protocol::CommandEnvelope env;
    env.correlation_id = kHandlerCorrelationId;
    env.command = std::move(cmd);
    NullPublisher publisher;
    const rmm_agent_api::Subjects subjects{"t1", "a1"};
    rmm_agent_api::CommandContext ctx{env, runtime.executor(), publisher, subjects,
                                      rmm_agent_api::system_time()};
    return runtime.block_on((*handler)(ctx));
}

}  // namespace rmm_testing
