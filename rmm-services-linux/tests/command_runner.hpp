// Runs one command through the handler registry on a runtime and gives its reply.
#pragma once

#include <gtest/gtest.h>

#include <rmm_agent_api/registry.hpp>
#include <rmm_agent_api/subjects.hpp>
#include <rmm_agent_api/time_source.hpp>
#include <rmm_base/rt.hpp>

namespace rmm_services_linux::testing {

class NullPublisher final : public rmm_agent_api::EventPublisher {
  public:
    boost::asio::awaitable<tl::expected<void, rmm_agent_api::PublishError>> publish(
        std::string, rmm_agent_api::Bytes) override {
        co_return tl::expected<void, rmm_agent_api::PublishError>{};
    }
    std::int64_t max_payload() const override { return 1 << 20; }
};

template <class Cmd>
rmm_protocol::CommandReply run_command(rmm_base::rt::Runtime& runtime,
                                       const rmm_agent_api::HandlerRegistry& registry,
                                       const Cmd& cmd) {
    rmm_protocol::CommandEnvelope env;
    env.correlation_id = "c-1";
    env.command = cmd;
    NullPublisher publisher;
    const rmm_agent_api::Subjects subjects{"t", "a"};
    const rmm_agent_api::CommandHandler* handler = registry.find(rmm_agent_api::command_tag<Cmd>());
    EXPECT_NE(handler, nullptr);
    auto body = [&]() -> boost::asio::awaitable<rmm_protocol::CommandReply> {
        rmm_agent_api::CommandContext ctx{env, runtime.executor(), publisher, subjects,
                                          rmm_agent_api::system_time()};
        auto op = (*handler)(ctx);
        auto reply = co_await std::move(op);
        co_return reply;
    };
    return runtime.block_on(body());
}

}  // namespace rmm_services_linux::testing
