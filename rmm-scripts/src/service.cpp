#include "rmm_scripts/service.hpp"

#include <rmm_agent_api/replies.hpp>
#include <rmm_base/log.hpp>
#include <rmm_base/sandbox/cgroup.hpp>

#include "rmm_scripts/progress.hpp"

namespace rmm_scripts::service {

namespace asio = boost::asio;
namespace rt = rmm_base::rt;
namespace log = rmm_base::log;

namespace {
constexpr std::string_view kTarget = "rmm_scripts::service";
constexpr std::string_view kHubTarget = "rmm_commands::dispatch";

class SourceTokenProvider final : public api::TokenProvider {
  public:
    explicit SourceTokenProvider(TokenSource source) : source_(std::move(source)) {}
    asio::awaitable<tl::expected<std::string, api::RmmError>> get_token() override {
        if (!source_)
            co_return tl::unexpected(api::RmmError::script_error("jwt: no token provider"));
        auto op = source_();
        auto r = co_await std::move(op);
        co_return r;
    }

  private:
    TokenSource source_;
};
}  // namespace

void register_handlers(rmm_agent_api::HandlerRegistry& registry,
                       const std::shared_ptr<PollNudge>& nudge) {
    registry.on<rmm_protocol::PollScriptsCommand>(
        [nudge](rmm_agent_api::CommandContext& ctx, const rmm_protocol::PollScriptsCommand&)
            -> asio::awaitable<rmm_protocol::CommandReply> {
            const std::string& cid = ctx.correlation_id();
            if (nudge && nudge->armed.load()) {
                nudge->notify.notify_one();
                log::info(kHubTarget, "",
                          {{"event", "nats.cmd.poll_scripts.nudge"}, {"correlation_id", cid}});
            } else {
                log::info(
                    kHubTarget, "",
                    {{"event", "nats.cmd.poll_scripts.no_executor"}, {"correlation_id", cid}});
            }
            co_return rmm_agent_api::build_completed_reply_with_result(cid, {});
        });
}

std::shared_ptr<api::TokenProvider> token_provider_over(TokenSource source) {
    return std::make_shared<SourceTokenProvider>(std::move(source));
}

ScriptExecutorService::ScriptExecutorService(rt::Executor ex, ScriptServiceConfig config)
    : ex_(std::move(ex)), config_(std::move(config)) {}

asio::awaitable<tl::expected<void, std::string>> ScriptExecutorService::start() {
    using R = tl::expected<void, std::string>;
    if (!config_.policy) {
        log::warn(kTarget, "script executor disabled \u2014 policy unavailable",
                  {{"event", "script.policy.load.err"}, {"error", config_.policy.error()}});
        co_return R{};
    }
    auto client = api::ApiClient::create(config_.api_url, config_.token_provider);
    if (!client) {
        log::warn(kTarget, "script executor disabled \u2014 ApiClient build failed",
                  {{"event", "script.api.init.err"}, {"error", client.error().to_string()}});
        co_return R{};
    }
    auto sink = std::make_shared<progress::ClientApiSink>(config_.command_ws_request);
    auto cfg = executor::ExecutorConfig::with_defaults(*config_.policy, sink, *client);
    cfg.transcripts_dir = config_.transcripts_dir;
    cfg.cgroup_root = config_.cgroup_root;
    cfg.poll_period = config_.poll_period;
    cfg.time = config_.time;
    executor::Executor exec(std::move(cfg));
    if (!config_.agent_id || config_.agent_id->empty()) {
        log::warn(kTarget,
                  "script executor disabled \u2014 agent_id not found in identity.json or "
                  "VELTRANE_AGENT_ID; run `veltrane-agent-server enroll` first",
                  {{"event", "script.executor.no_agent_id"}});
        co_return R{};
    }
    if (auto reason = rmm_base::sandbox::cgroup::unavailable_reason(config_.cgroup_base)) {
        log::warn(kTarget,
                  "control groups unavailable: script runs will fail at their scope and none "
                  "runs unconfined",
                  {{"event", "script.cgroup.unavailable"},
                   {"root", config_.cgroup_base},
                   {"reason", *reason}});
    }
    if (!config_.nudge) config_.nudge = std::make_shared<PollNudge>();
    task_ = rt::spawn(ex_, executor::Executor::run_poll_loop(std::move(exec), *config_.agent_id,
                                                             config_.stop, config_.nudge->notify));
    config_.nudge->armed.store(true);
    log::info(kTarget, "", {{"event", "daemon.script_executor_spawned"}});
    co_return R{};
}

asio::awaitable<void> ScriptExecutorService::stop(std::chrono::milliseconds grace) {
    config_.stop.cancel();
    if (config_.nudge) config_.nudge->armed.store(false);
    if (task_.valid() && grace.count() > 0) {
        auto op = task_.join_for(grace);
        (void)co_await std::move(op);
    }
}

}  // namespace rmm_scripts::service
