// Synthetic checks as a module of the agent: the configuration loop and the run loop on one
// state, whose results the agent's report carries.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include <rmm_agent_api/context.hpp>
#include <rmm_agent_api/module.hpp>
#include <rmm_base/rt/sync.hpp>

#include "rmm_synthetic/api.hpp"

namespace rmm_synthetic {

struct SyntheticModuleConfig {
    // The base of the configuration endpoint.
    std::string api_url;
    // The agent's id, asked when the service's turn comes (the identity is read then); none:
    // the checks do not run ("synthetic.disabled.no_agent_id").
    std::function<std::optional<std::string>()> agent_id;
    // The configuration client's token provider, asked when the service's turn comes (the
    // agent's token is chosen by then).
    std::function<std::shared_ptr<api::TokenProvider>()> tokens;
    // Ends both loops (shared with the agent's other periodic work; never waited for).
    rmm_base::rt::CancellationToken stop;
};

struct SyntheticModule {
    rmm_agent_api::Module module;
    // The recorded check results in their JSON form, for the agent's report.
    std::function<std::vector<nlohmann::json>()> results;
};

// Services: "synthetic-checks" (not stopped: it ends through `stop`); none made without an
// agent id or with a configuration client that cannot be made ("synthetic.client.init_err").
// The state and the loops read the context's clock.
[[nodiscard]] SyntheticModule make_module(const rmm_agent_api::AgentContext& ctx,
                                          SyntheticModuleConfig config);

}  // namespace rmm_synthetic
