#include "rmm_patching/module.hpp"

#include <chrono>
#include <utility>

#include <rmm_base/rt/task.hpp>

#include "rmm_patching/patch_scan.hpp"

namespace rmm_patching {
namespace {

namespace asio = boost::asio;
namespace rt = rmm_base::rt;
namespace ps = patch_scan;

// The periodic scan on its token (cancelled again by the stop, which then waits for the
// task at most its grace).
class PatchScanLoop final : public rmm_agent_api::TaskService {
  public:
    PatchScanLoop(rt::Executor ex, std::shared_ptr<rmm_agent_api::LinkSlot> link,
                  pkgmgr::EngineFactory engines, std::optional<std::string> interval,
                  rt::CancellationToken token)
        : TaskService(std::move(token)),
          ex_(std::move(ex)),
          link_(std::move(link)),
          engines_(std::move(engines)),
          interval_(std::move(interval)) {}
    std::string_view name() const override { return "patch-scan"; }
    asio::awaitable<tl::expected<void, std::string>> start() override {
        ps::PatchScanConfig cfg;
        if (auto up = link_->get()) cfg.scan_once = ps::build_scan_once(std::move(up), engines_);
        cfg.interval = ps::interval_from_text(interval_);
        task_ = rt::spawn(ex_, ps::run_patch_scan(std::move(cfg), token_));
        co_return tl::expected<void, std::string>{};
    }

  private:
    rt::Executor ex_;
    std::shared_ptr<rmm_agent_api::LinkSlot> link_;
    pkgmgr::EngineFactory engines_;
    std::optional<std::string> interval_;
};

}  // namespace

rmm_agent_api::Module make_module(const rmm_agent_api::AgentContext& ctx,
                                  PatchingModuleConfig config) {
    rmm_agent_api::Module module;
    module.name = "patching";
    pkgmgr::EngineFactory engines =
        config.commands.scan_engine ? config.commands.scan_engine : config.commands.engine;
    register_handlers(module.handlers, std::move(config.commands));
    module.services.push_back(
        {.name = "patch-scan",
         .grace = std::chrono::seconds(2),
         .stop = rmm_agent_api::StopPlan::in_turn(),
         .make = [ex = ctx.executor, link = ctx.link, engines = std::move(engines),
                  interval = std::move(config.scan_interval), token = std::move(config.scan_stop)]()
             -> std::unique_ptr<rmm_agent_api::Service> {
             return std::make_unique<PatchScanLoop>(ex, link, engines, interval, token);
         }});
    return module;
}

}  // namespace rmm_patching
