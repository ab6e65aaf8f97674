// The NATS subjects of one agent, spelt in one place:
//   tenant.{t}.agent.{a}.cmd.>          commands in
//   tenant.{t}.agent.{a}.reply.{id}     the reply to one command
//   tenant.{t}.agent.{a}.event.{suffix} events out
#pragma once

#include <string>
#include <string_view>

namespace rmm_agent_api {

struct Subjects {
    std::string tenant_id;
    std::string agent_id;

    // "tenant.{t}.agent.{a}"
    [[nodiscard]] std::string prefix() const;
    [[nodiscard]] std::string commands() const;
    [[nodiscard]] std::string reply(std::string_view correlation_id) const;
    [[nodiscard]] std::string event(std::string_view suffix) const;
};

}  // namespace rmm_agent_api
