#include "rmm_synthetic/module.hpp"

#include <chrono>
#include <utility>

#include <rmm_base/log.hpp>

#include "rmm_synthetic/loops.hpp"
#include "rmm_synthetic/state.hpp"
#include "rmm_synthetic/types.hpp"

namespace rmm_synthetic {
namespace {

namespace log = rmm_base::log;

// The records of the checks' start are the daemon's.
constexpr std::string_view kTarget = "veltrane_agent_server::cli::daemon";

}  // namespace

SyntheticModule make_module(const rmm_agent_api::AgentContext& ctx, SyntheticModuleConfig config) {
    auto state = std::make_shared<state::SyntheticState>(ctx.time);
    SyntheticModule out;
    out.results = [state] {
        std::vector<nlohmann::json> results;
        for (const auto& r : state->snapshot_results()) results.push_back(types::to_json(r));
        return results;
    };
    rmm_agent_api::Module& module = out.module;
    module.name = "synthetic";
    module.services.push_back(
        {.name = "synthetic-checks",
         .grace = std::chrono::milliseconds(0),
         .stop = rmm_agent_api::StopPlan::never(),
         .make = [ex = ctx.executor, time = ctx.time, state,
                  config = std::move(config)]() -> std::unique_ptr<rmm_agent_api::Service> {
             auto agent_id = config.agent_id ? config.agent_id() : std::nullopt;
             if (!agent_id) {
                 log::info(kTarget, "", {{"event", "synthetic.disabled.no_agent_id"}});
                 return nullptr;
             }
             auto client = api::ConfigClient::create(config.api_url,
                                                     config.tokens ? config.tokens() : nullptr);
             if (!client) {
                 log::warn(kTarget, "",
                           {{"event", "synthetic.client.init_err"},
                            {"error", client.error().to_string()}});
                 return nullptr;
             }
             loops::LoopOptions options;
             options.time = time;
             auto service = std::make_unique<loops::SyntheticService>(
                 ex, std::move(*client), std::move(*agent_id), state, config.stop,
                 std::move(options));
             log::info(kTarget, "", {{"event", "daemon.synthetic_spawned"}});
             return service;
         }});
    return out;
}

}  // namespace rmm_synthetic
