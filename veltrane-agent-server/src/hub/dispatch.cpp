#include "veltrane_agent_server/hub/dispatch.hpp"

#include <algorithm>
#include <cstdlib>
#include <utility>
#include <variant>

#include "rmm_base/log.hpp"
#include "rmm_base/log_override.hpp"
#include "rmm_base/process.hpp"
#include "rmm_base/rt/runtime.hpp"
#include "rmm_base/rt/task.hpp"
#include "rmm_base/rt/timer.hpp"
#include "rmm_base/text.hpp"
#include "rmm_nats_transport/relay_url.hpp"
#include "veltrane_agent_server/intake/replies.hpp"

namespace veltrane_agent_server::hub {

namespace {

constexpr std::string_view kTarget = "veltrane_agent_server::hub::dispatch";
namespace log = rmm_base::log;
namespace rt = rmm_base::rt;
namespace ce = rmm_protocol::command_envelope;
using boost::asio::awaitable;
using intake::build_completed_reply_with_result;
using intake::build_failed_reply;
using intake::build_rejected_reply;

constexpr std::uint32_t kMaxGracePeriodS = 3600;
constexpr std::uint32_t kTimerExtraS = 3;

bool answered_not_implemented(std::uint32_t tag) {
    switch (tag) {
        case 105: case 200: case 201: case 604: case 605: case 606: case 607: case 608:
        case 700: case 1100: case 1101: case 1200: case 1600:
            return true;
        default:
            return false;
    }
}

bool generic_case(std::uint32_t tag) {
    switch (tag) {
        case 100: case 101: case 103: case 104: case 106: case 602: case 603: case 800:
            return true;
        default:
            return false;
    }
}

CommandReply not_wired(std::string_view correlation_id, std::string_view label) {
    return build_rejected_reply(correlation_id, "COMMAND_NOT_IMPLEMENTED",
                                "agent dispatcher for " + std::string(label) + " not wired yet");
}

// The reply of a module's kind while that module has not supplied its case: what the agent
// answers when the facility is absent.
CommandReply module_absent(std::string_view correlation_id, std::uint32_t tag, std::string_view label) {
    switch (tag) {
        case 300:
            return build_rejected_reply(correlation_id, "TERMINAL_NOT_AVAILABLE",
                                        "terminal manager not wired in this build");
        case 301: case 302: case 303:
            return build_rejected_reply(correlation_id, "TERMINAL_NOT_AVAILABLE", "terminal manager not wired");
        case 900: case 901: case 902:
            return build_rejected_reply(correlation_id, "SYSTEMD_UNAVAILABLE",
                                        "system D-Bus not reachable from agent — service control disabled");
        default:
            return not_wired(correlation_id, label);
    }
}

void default_exit(int code) {
    log::flush();
    std::_Exit(code);
}

tl::expected<void, std::string> default_runner(const std::string& program, const std::vector<std::string>& args) {
    rmm_base::process::Command cmd{.program = program, .args = args, .env = rmm_base::process::current_env()};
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

awaitable<void> dispatch_restart(std::string correlation_id, rt::Clock::duration delay, ExitFn exit_process) {
    co_await rt::sleep(delay);
    log::warn(kTarget, "", {{"event", "nats.cmd.restart.exec"}, {"correlation_id", correlation_id}});
    if (exit_process) {
        exit_process(0);
    } else {
        default_exit(0);
    }
}

awaitable<void> dispatch_host_reboot(std::string correlation_id, rt::Clock::duration delay, CommandRunner runner) {
    co_await rt::sleep(delay);
    log::warn(kTarget, "", {{"event", "nats.cmd.host_reboot.exec"}, {"correlation_id", correlation_id}});
    if (!runner) runner = default_runner;
    auto systemctl = [runner] { return runner("systemctl", {"reboot", "--no-wall"}); };
    auto ran = co_await rt::spawn_blocking(systemctl);
    if (ran) co_return;
    log::error(kTarget, "", {{"event", "nats.cmd.host_reboot.spawn_err"}, {"error", ran.error()}});
    auto reboot = [runner] { return runner("reboot", {}); };
    (void)co_await rt::spawn_blocking(reboot);
}

CommandReply update_case(DispatchContext& ctx, const rmm_protocol::UpdateCommand& cmd) {
    const std::string& cid = ctx.envelope.correlation_id;
    const std::string target(rmm_base::text::trim(cmd.version));
    const std::string update_id = cmd.update_id.empty() ? "apt:" + target : cmd.update_id;
    if (target.empty()) {
        return build_rejected_reply(cid, "UPDATE_NO_VERSION",
                                    "UpdateCommand.version is empty (the Linux apt auto-update needs a target version)");
    }
    const std::string& running = ctx.deps.running_version;
    if (target == running) return build_completed_reply_with_result(cid, {});
    const auto& gate = ctx.deps.update;
    if (!gate || !gate->in_progress || !gate->should_dispatch || !gate->start) return not_wired(cid, "cmd_update");
    if (!gate->should_dispatch(target, running)) return build_completed_reply_with_result(cid, {});
    bool idle = false;
    if (!gate->in_progress->compare_exchange_strong(idle, true)) return build_completed_reply_with_result(cid, {});
    log::info(kTarget, "",
              {{"event", "auto_update.nats.start"}, {"current", running}, {"target", target}, {"update_id", update_id}});
    gate->start(target, update_id, running);
    return build_completed_reply_with_result(cid, {});
}

template <class Cmd>
CommandReply schedule_timer(DispatchContext& ctx, const Cmd& cmd, bool reboot) {
    const std::string& cid = ctx.envelope.correlation_id;
    log::warn(kTarget, "",
              {{"event", reboot ? "nats.cmd.host_reboot.scheduled" : "nats.cmd.restart.scheduled"},
               {"grace_period_s", cmd.grace_period_s},
               {"reason", cmd.reason},
               {"correlation_id", cid}});
    const auto delay = timer_delay(cmd.grace_period_s, ctx.deps.timer_second);
    if (reboot) {
        (void)rt::spawn(ctx.executor, dispatch_host_reboot(cid, delay, ctx.deps.run_command));
    } else {
        (void)rt::spawn(ctx.executor, dispatch_restart(cid, delay, ctx.deps.exit_process));
    }
    return build_completed_reply_with_result(cid, {});
}

awaitable<CommandReply> config_push_case(DispatchContext& ctx, const rmm_protocol::ConfigPushCommand& cmd) {
    const std::string cid = ctx.envelope.correlation_id;
    auto update = rmm_nats_transport::relay_url::parse_relay_url_update(cmd.config_json);
    if (!update) co_return build_failed_reply(cid, "CONFIG_PUSH_FAILED", update.error());
    if (*update) {
        auto persist = [url = **update, path = ctx.deps.relay_url_file] {
            return rmm_nats_transport::relay_url::persist_relay_url(url, path);
        };
        auto stored = co_await rt::spawn_blocking(persist);
        if (!stored) co_return build_failed_reply(cid, "CONFIG_PUSH_FAILED", stored.error());
        log::info(kTarget, "", {{"event", "nats.relay_url.persisted"}, {"source", "config_push"}});
        co_return build_completed_reply_with_result(cid, {});
    }
    auto store = [json = cmd.config_json, path = ctx.deps.patch_policy_file] {
        return store_patch_policy_push(json, path);
    };
    auto stored = co_await rt::spawn_blocking(store);
    if (!stored) co_return build_failed_reply(cid, "CONFIG_PUSH_FAILED", stored.error());
    co_return build_completed_reply_with_result(cid, {});
}

CommandReply set_log_level_case(DispatchContext& ctx, const rmm_protocol::SetLogLevelCommand& cmd) {
    const std::string& cid = ctx.envelope.correlation_id;
    auto set = log::set_level_with_ttl(ctx.executor, cmd.level, cmd.ttl_seconds, ctx.deps.log_ttl_second);
    if (!set) return build_failed_reply(cid, "INVALID_LOG_LEVEL", set.error());
    return build_completed_reply_with_result(cid, {});
}

CommandReply poll_scripts_case(DispatchContext& ctx) {
    const std::string& cid = ctx.envelope.correlation_id;
    if (ctx.deps.script_poll_nudge) {
        ctx.deps.script_poll_nudge->notify_one();
        log::info(kTarget, "", {{"event", "nats.cmd.poll_scripts.nudge"}, {"correlation_id", cid}});
    } else {
        log::info(kTarget, "", {{"event", "nats.cmd.poll_scripts.no_executor"}, {"correlation_id", cid}});
    }
    return build_completed_reply_with_result(cid, {});
}

CommandReply acknowledge(DispatchContext& ctx, std::string_view event) {
    const std::string& cid = ctx.envelope.correlation_id;
    log::info(kTarget, "", {{"event", event}, {"correlation_id", cid}});
    return build_completed_reply_with_result(cid, {});
}

}  // namespace

const std::vector<KindInfo>& kind_table() {
    static const std::vector<KindInfo> table = [] {
        std::vector<KindInfo> t;
        t.reserve(ce::CommandOneOf::kMembers.size() + 1);
        for (const auto& m : ce::CommandOneOf::kMembers) {
            const Handling h = answered_not_implemented(m.tag) ? Handling::NotImplemented
                               : generic_case(m.tag)           ? Handling::Generic
                                                               : Handling::Module;
            t.push_back({m.tag, m.name, h});
        }
        t.push_back({0, "cmd_empty", Handling::NotImplemented});
        return t;
    }();
    return table;
}

awaitable<CommandReply> dispatch_command(DispatchContext ctx) {
    const std::string& cid = ctx.envelope.correlation_id;
    const auto& command = ctx.envelope.command;
    if (!command) co_return not_wired(cid, "cmd_empty");
    const std::uint32_t tag = ce::tag(*command);
    const std::string_view label = ce::label(*command);

    if (auto it = ctx.deps.cases.find(tag); it != ctx.deps.cases.end() && it->second) {
        auto handled = it->second(ctx);
        auto reply = co_await std::move(handled);
        co_return reply;
    }
    if (answered_not_implemented(tag)) co_return not_wired(cid, label);

    switch (tag) {
        case 100:
            co_return update_case(ctx, std::get<rmm_protocol::UpdateCommand>(*command));
        case 101:
            co_return schedule_timer(ctx, std::get<rmm_protocol::RestartCommand>(*command), false);
        case 103: {
            auto pushed = config_push_case(ctx, std::get<rmm_protocol::ConfigPushCommand>(*command));
            auto reply = co_await std::move(pushed);
            co_return reply;
        }
        case 104:
            co_return set_log_level_case(ctx, std::get<rmm_protocol::SetLogLevelCommand>(*command));
        case 106:
            co_return schedule_timer(ctx, std::get<rmm_protocol::HostRebootCommand>(*command), true);
        case 602:
            co_return acknowledge(ctx, "nats.cmd.patch.approve.ack");
        case 603:
            co_return acknowledge(ctx, "nats.cmd.patch.cancel.ack");
        case 800:
            co_return poll_scripts_case(ctx);
        default:
            co_return module_absent(cid, tag, label);
    }
}

}  // namespace veltrane_agent_server::hub
