#include "rmm_telemetry/module.hpp"

#include <memory>
#include <utility>

#include <rmm_base/log.hpp>
#include <rmm_base/rt/blocking_job.hpp>
#include <rmm_base/rt/task.hpp>

namespace rmm_telemetry {
namespace {

namespace asio = boost::asio;
namespace rt = rmm_base::rt;
namespace log = rmm_base::log;

constexpr std::string_view kTarget = "veltrane_agent_server::cli::telemetry_collector";

// The telemetry task: the loop's inputs that read the host are made here, once the link was
// found, and not by the start: building the host's readers runs programs (the platform
// provider's rsync probe, bounded at its deadline), which the later services and the
// readiness must not wait for. Without a link the loop says so and ends at once.
asio::awaitable<void> run_module_loop(TelemetryLoopConfig cfg,
                                      std::shared_ptr<const TelemetryModuleConfig> config,
                                      rt::CancellationToken cancel) {
    if (cfg.link) {
        HostReportSources host;
        if (config->host) {
            auto build = [config] { return config->host(); };
            auto op = rt::run_blocking_job(build);
            auto built = co_await std::move(op);
            if (!built) {
                log::error(kTarget, "host readers could not be built; telemetry collector exiting",
                           {{"event", "telemetry.collector.host_err"}, {"error", built.error()}});
                co_return;
            }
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
        if (config->feature_rows) cfg.collectors.append(config->feature_rows());
    }
    auto loop = run_telemetry_loop(std::move(cfg), std::move(cancel));
    co_await std::move(loop);
}

// The loop on its token (cancelled again by the stop, which then waits for the task at most
// its grace). The start takes the link and the token and spawns the task; it waits for
// nothing.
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
        task_ = rt::spawn(ex_, run_module_loop(std::move(cfg), config_, token_));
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
