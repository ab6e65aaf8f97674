#include "rmm_commands/agent_control.hpp"

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <utility>

#include "rmm_agent_api/replies.hpp"
#include "rmm_base/log.hpp"
#include "rmm_base/log_override.hpp"
#include "rmm_base/process.hpp"
#include "rmm_base/rt/runtime.hpp"
#include "rmm_base/rt/task.hpp"
#include "rmm_base/rt/timer.hpp"

namespace rmm_commands {

namespace {

constexpr std::string_view kTarget = "rmm_commands::agent_control";
namespace log = rmm_base::log;
namespace rt = rmm_base::rt;
using boost::asio::awaitable;
using rmm_agent_api::CommandContext;
using rmm_protocol::CommandReply;

constexpr std::uint32_t kMaxGracePeriodS = 3600;
constexpr std::uint32_t kTimerExtraS = 3;

void default_exit(int code) {
    log::flush();
    std::_Exit(code);
}

tl::expected<void, std::string> default_runner(const std::string& program,
                                               const std::vector<std::string>& args) {
    rmm_base::process::Command cmd{
        .program = program, .args = args, .env = rmm_base::process::current_env()};
    cmd.stdout_mode = rmm_base::process::OutputMode::Null;
    cmd.stderr_mode = rmm_base::process::OutputMode::Null;
    rmm_base::process::Limits limits;
    limits.deadline = std::nullopt;  // waited for to the end; its status is not examined
    auto ran = rmm_base::process::run(std::move(cmd), limits);
    if (!ran) return tl::make_unexpected(ran.error().to_string());
    return {};
}

rt::Clock::duration timer_delay(std::uint32_t grace_period_s, std::chrono::nanoseconds second) {
    const std::uint32_t seconds = std::min(grace_period_s, kMaxGracePeriodS) + kTimerExtraS;
    return std::chrono::duration_cast<rt::Clock::duration>(second * seconds);
}

awaitable<void> dispatch_restart(std::string correlation_id, rt::Clock::duration delay,
                                 ExitFn exit_process) {
    co_await rt::sleep(delay);
    log::warn(kTarget, "",
              {{"event", "nats.cmd.restart.exec"}, {"correlation_id", correlation_id}});
    if (exit_process) {
        exit_process(0);
    } else {
        default_exit(0);
    }
}

awaitable<void> dispatch_host_reboot(std::string correlation_id, rt::Clock::duration delay,
                                     CommandRunner runner) {
    co_await rt::sleep(delay);
    log::warn(kTarget, "",
              {{"event", "nats.cmd.host_reboot.exec"}, {"correlation_id", correlation_id}});
    if (!runner) runner = default_runner;
    auto systemctl = [runner] { return runner("systemctl", {"reboot", "--no-wall"}); };
    auto ran = co_await rt::spawn_blocking(systemctl);
    if (ran) co_return;
    log::error(kTarget, "", {{"event", "nats.cmd.host_reboot.spawn_err"}, {"error", ran.error()}});
    auto reboot = [runner] { return runner("reboot", {}); };
    (void)co_await rt::spawn_blocking(reboot);
}

template <class Cmd>
CommandReply schedule_timer(CommandContext& ctx, const Cmd& cmd, bool reboot,
                            const AgentControlOptions& options) {
    const std::string& cid = ctx.correlation_id();
    log::warn(kTarget, "",
              {{"event", reboot ? "nats.cmd.host_reboot.scheduled" : "nats.cmd.restart.scheduled"},
               {"grace_period_s", cmd.grace_period_s},
               {"reason", cmd.reason},
               {"correlation_id", cid}});
    const auto delay = timer_delay(cmd.grace_period_s, options.timer_second);
    if (reboot) {
        (void)rt::spawn(ctx.executor, dispatch_host_reboot(cid, delay, options.run_command));
    } else {
        (void)rt::spawn(ctx.executor, dispatch_restart(cid, delay, options.exit_process));
    }
    return rmm_agent_api::build_completed_reply_with_result(cid, {});
}

}  // namespace

void register_agent_control(rmm_agent_api::HandlerRegistry& registry, AgentControlOptions options) {
    auto opts = std::make_shared<const AgentControlOptions>(std::move(options));
    registry.on<rmm_protocol::RestartCommand>(
        [opts](CommandContext& ctx,
               const rmm_protocol::RestartCommand& cmd) -> awaitable<CommandReply> {
            co_return schedule_timer(ctx, cmd, false, *opts);
        });
    registry.on<rmm_protocol::HostRebootCommand>(
        [opts](CommandContext& ctx,
               const rmm_protocol::HostRebootCommand& cmd) -> awaitable<CommandReply> {
            co_return schedule_timer(ctx, cmd, true, *opts);
        });
    registry.on<rmm_protocol::SetLogLevelCommand>(
        [opts](CommandContext& ctx,
               const rmm_protocol::SetLogLevelCommand& cmd) -> awaitable<CommandReply> {
            const std::string& cid = ctx.correlation_id();
            auto set = log::set_level_with_ttl(ctx.executor, cmd.level, cmd.ttl_seconds,
                                               opts->log_ttl_second);
            if (!set)
                co_return rmm_agent_api::build_failed_reply(cid, "INVALID_LOG_LEVEL", set.error());
            co_return rmm_agent_api::build_completed_reply_with_result(cid, {});
        });
}

}  // namespace rmm_commands
