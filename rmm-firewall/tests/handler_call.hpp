// Runs one firewall command through its registered handler, as the command loop does, with a
// publisher that drops every event.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>

#include <rmm_agent_api/publisher.hpp>
#include <rmm_agent_api/registry.hpp>
#include <rmm_agent_api/time_source.hpp>
#include <rmm_base/rt.hpp>

namespace fwtest {

class NullPublisher final : public rmm_agent_api::EventPublisher {
  public:
    boost::asio::awaitable<tl::expected<void, rmm_agent_api::PublishError>> publish(
        std::string, rmm_agent_api::Bytes) override {
        co_return tl::expected<void, rmm_agent_api::PublishError>{};
    }
    std::int64_t max_payload() const override { return 1 << 20; }
};

template <class Cmd>
rmm_protocol::CommandReply call_handler(rmm_base::rt::Runtime& runtime,
                                        const rmm_agent_api::HandlerRegistry& registry, Cmd cmd) {
    rmm_protocol::CommandEnvelope env;
    env.correlation_id = "corr-1";
    env.command = std::move(cmd);
    NullPublisher pub;
    rmm_agent_api::Subjects subjects{"t", "a"};
    rmm_agent_api::CommandContext ctx{env, runtime.executor(), pub, subjects,
                                      rmm_agent_api::system_time()};
    const auto* h = registry.find(rmm_agent_api::command_tag<Cmd>());
    EXPECT_NE(h, nullptr);
    return runtime.block_on((*h)(ctx));
}

}  // namespace fwtest
