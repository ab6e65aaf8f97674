#include "rmm_telemetry/module.hpp"

#include <memory>
#include <utility>

#include <rmm_base/rt/blocking_job.hpp>
#include <rmm_base/rt/task.hpp>

namespace rmm_telemetry {
namespace {

namespace asio = boost::asio;
namespace rt = rmm_base::rt;

// The loop on its token (cancelled again by the stop, which then waits for the task at most
// its grace).
class TelemetryLoopService final : public rmm_agent_api::TaskService {
  public:
    TelemetryLoopService(rt::Executor ex, std::shared_ptr<rmm_agent_api::LinkSlot> link,
                         const rmm_agent_api::TimeSource* time,
                         std::shared_ptr<const TelemetryModuleConfig> config)
        : TaskService(config->stop),
          ex_(std::move(ex)),
          link_(std::move(link)),
          time_(time),
          config_(std::move(config)) {}
    std::string_view name() const override { return "telemetry-loop"; }
    asio::awaitable<tl::expected<void, std::string>> start() override {
        const TelemetryModuleConfig& c = *config_;
        TelemetryLoopConfig cfg;
        cfg.link = link_->get();
        cfg.time = time_;
        cfg.api_base = c.api_base;
        if (c.bearer_token) {
            if (auto token = c.bearer_token(); token && !token->empty())
                cfg.bearer_token = std::move(token);
        }
        cfg.stun_server = c.stun_server;
        cfg.public_ip_offnet_url = c.public_ip_offnet_url;
        cfg.env_hostname = c.env_hostname;
        cfg.agent_version = c.agent_version;
        cfg.period = c.period;
        cfg.discover = c.discover;
        cfg.synthetic_results = c.synthetic_results;
        if (!cfg.link) {
            // The loop only says that it has no link and ends: the host is not read (the
            // provider's construction runs programs), nothing is collected.
            task_ = spawn_with_interval(ex_, std::move(cfg), token_);
            co_return tl::expected<void, std::string>{};
        }
        HostReportSources host;
        if (c.host) {
            // Builds the platform provider, which runs programs (its rsync probe).
            auto build = [config = config_] { return config->host(); };
            auto op = rt::run_blocking_job(build);
            auto built = co_await std::move(op);
            if (!built) co_return tl::expected<void, std::string>(tl::unexpect, built.error());
            host = std::move(*built);
        }
        cfg.snapshot_source = std::move(host.snapshot);
        cfg.disk_rates = std::move(host.disk_rates);
        cfg.host_facts = std::move(host.host_facts);
        // The posture first, then the host's sections in their order, then the features'.
        if (host.security_posture)
            cfg.collectors.add(
                security_posture_row(std::move(host.security_posture), host.security_budget));
        cfg.collectors.append(host.rows);
        if (c.feature_rows) cfg.collectors.append(c.feature_rows());
        task_ = spawn_with_interval(ex_, std::move(cfg), token_);
        co_return tl::expected<void, std::string>{};
    }

  private:
    rt::Executor ex_;
    std::shared_ptr<rmm_agent_api::LinkSlot> link_;
    const rmm_agent_api::TimeSource* time_;
    std::shared_ptr<const TelemetryModuleConfig> config_;
};

}  // namespace

rmm_agent_api::ReportCollector security_posture_row(
    std::function<tl::expected<Json, std::string>()> posture, std::chrono::milliseconds budget) {
    return {"security", rmm_agent_api::CollectorTier::Inventory, budget,
            [posture = std::move(posture)]() -> tl::expected<rmm_agent_api::ReportCollector::Write,
                                                             rmm_agent_api::CollectorFailure> {
                auto state = posture();
                if (!state)
                    return tl::unexpected(rmm_agent_api::CollectorFailure{
                        "telemetry.collector.security_err",
                        "security.collect_state failed; emitting inventory without security",
                        std::move(state.error())});
                return [s = std::move(*state)](Json& report) { report["security"] = s; };
            }};
}

rmm_agent_api::Module make_module(const rmm_agent_api::AgentContext& ctx,
                                  TelemetryModuleConfig config) {
    rmm_agent_api::Module module;
    module.name = "telemetry";
    module.services.push_back(
        {.name = "telemetry-loop",
         .grace = std::chrono::seconds(2),
         .stop = rmm_agent_api::StopPlan::in_turn(),
         .make = [ex = ctx.executor, link = ctx.link, time = ctx.time,
                  config = std::make_shared<const TelemetryModuleConfig>(
                      std::move(config))]() -> std::unique_ptr<rmm_agent_api::Service> {
             return std::make_unique<TelemetryLoopService>(ex, link, time, config);
         }});
    return module;
}

}  // namespace rmm_telemetry
