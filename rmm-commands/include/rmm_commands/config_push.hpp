// The configuration push (103): the pushed document is offered to each section in turn.
// A section answers true (handled: the push is completed), false (not its document: the
// next section is asked) or an error text (the push fails with "CONFIG_PUSH_FAILED").
// When no section handles it, the push is completed all the same.
//
// A section is a plain function type so that the component that owns a setting can offer
// its section without depending on the command plane.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "rmm_agent_api/registry.hpp"

namespace rmm_commands {

using ConfigPushSection =
    std::function<boost::asio::awaitable<tl::expected<bool, std::string>>(std::string config_json)>;

void register_config_push(rmm_agent_api::HandlerRegistry& registry,
                          std::vector<ConfigPushSection> sections);

}  // namespace rmm_commands
