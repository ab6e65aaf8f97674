#include "rmm_services_linux/handlers.hpp"

#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <rmm_agent_api/replies.hpp>
#include <rmm_base/json.hpp>
#include <rmm_base/log.hpp>
#include <rmm_base/process.hpp>
#include <rmm_base/rt/blocking_job.hpp>
#include <rmm_base/text.hpp>

#include "rmm_services_linux/process_dispatch.hpp"

namespace rmm_services_linux {
namespace {

namespace asio = boost::asio;
namespace rt = rmm_base::rt;
namespace log = rmm_base::log;
namespace pd = process_dispatch;
using rmm_agent_api::build_completed_reply_with_result;
using rmm_agent_api::build_failed_reply;
using rmm_agent_api::build_rejected_reply;
using rmm_protocol::CommandReply;

constexpr std::string_view kTarget = "veltrane_agent_server::nats_setup";
constexpr auto kHeartbeatListCap = std::chrono::seconds(15);

class HeartbeatUnits final : public rmm_agent_api::SystemdUnits {
  public:
    HeartbeatUnits(std::shared_ptr<SystemdClient> client, rt::Executor ex)
        : client_(std::move(client)), ex_(std::move(ex)) {}

    tl::expected<std::vector<rmm_agent_api::UnitInfo>, std::string> list_loaded_active_units()
        override {
        UnitFilter filter;
        filter.active_state = "active";
        filter.load_state = "loaded";
        auto fut = asio::co_spawn(ex_, client_->list_units(std::move(filter)), asio::use_future);
        if (fut.wait_for(kHeartbeatListCap) != std::future_status::ready)
            return tl::unexpected(std::string("operation timed out: ListUnits"));
        auto listed = fut.get();
        if (!listed) return tl::unexpected(listed.error().to_string());
        std::vector<rmm_agent_api::UnitInfo> out;
        out.reserve(listed->size());
        for (auto& u : *listed) {
            rmm_agent_api::UnitInfo info;
            info.name = std::move(u.name);
            info.description = u.description.value_or("");
            info.active_state = std::move(u.active_state);
            out.push_back(std::move(info));
        }
        return out;
    }

  private:
    std::shared_ptr<SystemdClient> client_;
    rt::Executor ex_;
};

const char* action_name(ServiceAction a) {
    switch (a) {
        case ServiceAction::Start:
            return "start";
        case ServiceAction::Stop:
            return "stop";
        case ServiceAction::Restart:
            return "restart";
    }
    return "";
}

// The reply of a generic operation's blocking job.
CommandReply reply_of(const std::string& cid, const tl::expected<OpResult, std::string>& job,
                      std::string_view crash_code) {
    if (!job) return build_failed_reply(cid, crash_code, job.error());
    if (!*job) return build_failed_reply(cid, job->error().code, job->error().message);
    return build_completed_reply_with_result(cid, **job);
}

template <class F>
asio::awaitable<CommandReply> run_generic(std::string cid, F op, std::string_view crash_code) {
    auto job = rt::run_blocking_job(std::move(op));
    tl::expected<OpResult, std::string> done = co_await std::move(job);
    co_return reply_of(cid, done, crash_code);
}

nlohmann::json parse_or_empty(std::string_view text) {
    auto parsed = rmm_base::json::parse_bounded(text);
    if (!parsed || !parsed->is_object()) return nlohmann::json::object();
    return std::move(*parsed);
}

asio::awaitable<CommandReply> process_op(std::string cid, rmm_protocol::CmdProcessOp cmd) {
    const nlohmann::json args = parse_or_empty(cmd.args_json);
    if (cmd.op == "list") {
        auto job = rt::run_blocking_job([] { return pd::list_processes(); });
        auto listed = co_await std::move(job);
        if (!listed) co_return build_failed_reply(cid, "PROCESS_LIST_FAILED", listed.error());
        co_return build_completed_reply_with_result(cid, std::move(*listed));
    }
    if (cmd.op == "kill") {
        auto pid = pd::arg_u32(args, "pid");
        if (!pid) co_return build_failed_reply(cid, "INVALID_ARGS", "kill requires numeric 'pid'");
        if (*pid == 0 || *pid == 1)
            co_return build_failed_reply(cid, "PROCESS_PROTECTED", "refusing to kill pid 0/1");
        const bool tree = args.value("tree", nlohmann::json()) == nlohmann::json(true);
        const bool force = args.value("force", nlohmann::json()) == nlohmann::json(true);
        const std::uint32_t root = *pid;
        auto collect = [root, tree] {
            return pd::KillTargets::open(tree ? pd::descendants(root) : std::vector{root});
        };
        auto job = rt::run_blocking_job(std::move(collect));
        auto targets = co_await std::move(job);
        pd::KillTargets chosen =
            targets ? std::move(*targets) : pd::KillTargets::open(std::vector{root});
        if (auto sent = chosen.signal_all(force); !sent)
            co_return build_failed_reply(cid, "PROCESS_KILL_FAILED", sent.error());
        co_return build_completed_reply_with_result(
            cid, rmm_base::json::dump(rmm_base::json::Json{{"killed", chosen.pids()}}));
    }
    if (cmd.op == "query") {
        auto pid = pd::arg_u32(args, "pid");
        if (!pid) co_return build_failed_reply(cid, "INVALID_ARGS", "query requires numeric 'pid'");
        const std::uint32_t p = *pid;
        auto query = [p]() -> std::optional<std::string> {
            auto dto = pd::build_dto(p, pd::passwd_map());
            if (!dto) return std::nullopt;
            return pd::to_json_text(*dto);
        };
        auto job = rt::run_blocking_job(std::move(query));
        auto found = co_await std::move(job);
        if (!found) co_return build_failed_reply(cid, "PROCESS_QUERY_FAILED", found.error());
        if (!*found)
            co_return build_failed_reply(cid, "PROCESS_NOT_FOUND",
                                         "no process with pid " + std::to_string(p));
        co_return build_completed_reply_with_result(cid, std::move(**found));
    }
    if (cmd.op == "set_priority") {
        auto pid = pd::arg_u32(args, "pid");
        if (!pid)
            co_return build_failed_reply(cid, "INVALID_ARGS",
                                         "set_priority requires numeric 'pid'");
        std::string priority;
        if (auto it = args.find("priority"); it != args.end() && it->is_string())
            priority = it->get<std::string>();
        if (priority == "RealTime")
            co_return build_failed_reply(cid, "UNSUPPORTED_PRIORITY",
                                         "RealTime is not supported on Linux");
        auto nice = pd::priority_to_nice(priority);
        if (!nice)
            co_return build_failed_reply(cid, "INVALID_ARGS",
                                         "unknown priority '" + priority + "'");
        // renice's pid 0 is renice itself: the reply would be a success for no process.
        if (*pid == 0)
            co_return build_failed_reply(cid, "SET_PRIORITY_FAILED", "refusing to renice pid 0");
        const std::uint32_t target = *pid;
        const int value = *nice;
        auto job = rt::run_blocking_job([target, value] { return pd::renice(target, value); });
        auto set = co_await std::move(job);
        if (!set) co_return build_failed_reply(cid, "SET_PRIORITY_FAILED", set.error());
        if (!*set) co_return build_failed_reply(cid, "SET_PRIORITY_FAILED", set->error());
        co_return build_completed_reply_with_result(
            cid, rmm_base::json::dump(rmm_base::json::Json{{"nice", *nice}}));
    }
    co_return build_failed_reply(cid, "UNSUPPORTED_OP",
                                 "process op '" + cmd.op + "' not supported");
}

asio::awaitable<CommandReply> uninstall(std::string cid, rmm_protocol::UninstallCommand cmd,
                                        uninstall_dispatch::UninstallConfig cfg) {
    namespace process = rmm_base::process;
    log::warn(kTarget, "",
              {{"event", "nats.cmd.uninstall.received"},
               {"reason", cmd.reason},
               {"wipe_data", cmd.wipe_data},
               {"correlation_id", cid}});
    auto check = [cfg] { return uninstall_dispatch::package_is_dpkg_installed(cfg); };
    auto job = rt::run_blocking_job(std::move(check));
    auto packaged = co_await std::move(job);
    if (!packaged || !*packaged) {
        log::warn(kTarget, "", {{"event", "nats.cmd.uninstall.not_packaged"}});
        co_return build_rejected_reply(
            cid, "UNINSTALL_NOT_PACKAGED",
            "agent is not a dpkg-installed package; refusing apt uninstall");
    }
    const auto plan = uninstall_dispatch::build_uninstall_plan(cmd.wipe_data);
    auto launch = [cfg, plan] {
        // The agent's own standard streams, so what systemd-run says reaches the journal.
        process::Command c{
            .program = cfg.systemd_run,
            .args = {"--unit=" + plan.unit, "--collect", "/bin/sh", "-c", plan.shell},
            .env = process::current_env(),
            .stdin_mode = process::StdinMode::Inherit,
            .stdout_mode = process::OutputMode::Inherit,
            .stderr_mode = process::OutputMode::Inherit};
        process::Limits limits;
        limits.deadline = cfg.deadline;
        return process::run(std::move(c), limits);
    };
    auto run_job = rt::run_blocking_job(std::move(launch));
    auto ran = co_await std::move(run_job);
    if (!ran)
        co_return build_failed_reply(cid, "UNINSTALL_SPAWN_FAILED",
                                     "could not launch systemd-run: " + ran.error());
    if (!*ran)
        co_return build_failed_reply(cid, "UNINSTALL_SPAWN_FAILED",
                                     "could not launch systemd-run: " + ran->error().to_string());
    if ((*ran)->timed_out)
        co_return build_failed_reply(
            cid, "UNINSTALL_SPAWN_FAILED",
            "systemd-run did not finish within " +
                std::to_string(
                    std::chrono::duration_cast<std::chrono::seconds>(cfg.deadline).count()) +
                " s");
    if (!(*ran)->status.success())
        co_return build_failed_reply(
            cid, "UNINSTALL_SPAWN_FAILED",
            "systemd-run exited with status " + (*ran)->status.to_string());
    log::warn(kTarget, "", {{"event", "nats.cmd.uninstall.scheduled"}, {"unit", plan.unit}});
    co_return build_completed_reply_with_result(cid, "");
}

}  // namespace

asio::awaitable<CommandReply> service_dispatch::handle_service_op(std::string cid,
                                                                  rmm_protocol::CmdServiceOp cmd,
                                                                  ServiceOpsConfig config) {
    auto op = [config, o = std::move(cmd.op), a = std::move(cmd.args_json)] {
        return service_dispatch::run_op(o, a, config);
    };
    auto reply = run_generic(std::move(cid), std::move(op), "SERVICE_OP_FAILED");
    CommandReply done = co_await std::move(reply);
    co_return done;
}

asio::awaitable<CommandReply> file_dispatch::handle_file_op(std::string cid,
                                                            rmm_protocol::CmdFileOp cmd,
                                                            FileOpsConfig config) {
    auto op = [config, o = std::move(cmd.op), a = std::move(cmd.args_json)] {
        return file_dispatch::run_op(o, a, config);
    };
    auto reply = run_generic(std::move(cid), std::move(op), "FILE_OP_FAILED");
    CommandReply done = co_await std::move(reply);
    co_return done;
}

asio::awaitable<CommandReply> localusers_dispatch::handle_localusers_op(
    std::string cid, rmm_protocol::CmdLocalUsersOp cmd, LocalUsersConfig config) {
    auto op = [config, o = std::move(cmd.op), a = std::move(cmd.args_json)] {
        return localusers_dispatch::run_op(o, parse_or_empty(a), config);
    };
    auto reply = run_generic(std::move(cid), std::move(op), "LOCALUSERS_OP_FAILED");
    CommandReply done = co_await std::move(reply);
    co_return done;
}

asio::awaitable<CommandReply> process_dispatch::handle_process_op(std::string cid,
                                                                  rmm_protocol::CmdProcessOp cmd) {
    auto reply = process_op(std::move(cid), std::move(cmd));
    CommandReply done = co_await std::move(reply);
    co_return done;
}

asio::awaitable<CommandReply> uninstall_dispatch::handle_uninstall(
    std::string cid, rmm_protocol::UninstallCommand cmd, UninstallConfig config) {
    auto reply = uninstall(std::move(cid), std::move(cmd), std::move(config));
    CommandReply done = co_await std::move(reply);
    co_return done;
}

tl::expected<std::shared_ptr<rmm_agent_api::SystemdUnits>, std::string> HostAdmin::connect_systemd(
    const rt::Executor& ex) {
    auto made = DbusSystemdClient::open(ex, config_.dbus);
    if (!made) return tl::unexpected("dbus transport: " + made.error());
    std::shared_ptr<SystemdClient> client = std::move(*made);
    set_systemd(client);
    return heartbeat_units(std::move(client), ex);
}

void HostAdmin::set_systemd(std::shared_ptr<SystemdClient> client) {
    std::lock_guard lk(mu_);
    systemd_ = std::move(client);
}

std::shared_ptr<SystemdClient> HostAdmin::systemd() const {
    std::lock_guard lk(mu_);
    return systemd_;
}

std::shared_ptr<rmm_agent_api::SystemdUnits> heartbeat_units(std::shared_ptr<SystemdClient> client,
                                                             rt::Executor ex) {
    return std::make_shared<HeartbeatUnits>(std::move(client), std::move(ex));
}

asio::awaitable<CommandReply> dispatch_service_action(std::string cid, std::string unit_name,
                                                      std::shared_ptr<SystemdClient> client,
                                                      ServiceAction action) {
    if (!client)
        co_return build_rejected_reply(
            cid, "SYSTEMD_UNAVAILABLE",
            "system D-Bus not reachable from agent \u2014 service control disabled");
    if (rmm_base::text::trim(unit_name).empty())
        co_return build_rejected_reply(cid, "VALIDATION_ERROR", "unit_name required");
    // The name goes to the service manager exactly as received (escaped instance names
    // included); what it refuses comes back as the call's error.
    const char* verb = action_name(action);
    auto op = action == ServiceAction::Start  ? client->start(unit_name)
              : action == ServiceAction::Stop ? client->stop(unit_name)
                                              : client->restart(unit_name);
    auto done = co_await std::move(op);
    if (done) {
        log::info(kTarget, "",
                  {{"event", "nats.cmd.service.ok"},
                   {"action", verb},
                   {"unit", unit_name},
                   {"correlation_id", cid}});
        co_return build_completed_reply_with_result(cid, "");
    }
    const std::string text = done.error().to_string();
    log::warn(kTarget, "",
              {{"event", "nats.cmd.service.err"},
               {"action", verb},
               {"unit", unit_name},
               {"error", text},
               {"correlation_id", cid}});
    co_return build_failed_reply(cid, "SERVICE_ACTION_FAILED", text);
}

std::shared_ptr<HostAdmin> register_handlers(rmm_agent_api::HandlerRegistry& registry,
                                             HostAdminConfig config) {
    auto admin = std::make_shared<HostAdmin>(std::move(config));
    using rmm_agent_api::CommandContext;
    registry.on<rmm_protocol::ServiceStartCommand>(
        [admin](CommandContext& ctx, const rmm_protocol::ServiceStartCommand& c) {
            return dispatch_service_action(ctx.correlation_id(), c.unit_name, admin->systemd(),
                                           ServiceAction::Start);
        });
    registry.on<rmm_protocol::ServiceStopCommand>(
        [admin](CommandContext& ctx, const rmm_protocol::ServiceStopCommand& c) {
            return dispatch_service_action(ctx.correlation_id(), c.unit_name, admin->systemd(),
                                           ServiceAction::Stop);
        });
    registry.on<rmm_protocol::ServiceRestartCommand>(
        [admin](CommandContext& ctx, const rmm_protocol::ServiceRestartCommand& c) {
            return dispatch_service_action(ctx.correlation_id(), c.unit_name, admin->systemd(),
                                           ServiceAction::Restart);
        });
    registry.on<rmm_protocol::CmdServiceOp>(
        [admin](CommandContext& ctx, const rmm_protocol::CmdServiceOp& c) {
            return service_dispatch::handle_service_op(ctx.correlation_id(), c,
                                                       admin->config().services);
        });
    registry.on<rmm_protocol::CmdFileOp>(
        [admin](CommandContext& ctx, const rmm_protocol::CmdFileOp& c) {
            return file_dispatch::handle_file_op(ctx.correlation_id(), c, admin->config().files);
        });
    registry.on<rmm_protocol::CmdLocalUsersOp>(
        [admin](CommandContext& ctx, const rmm_protocol::CmdLocalUsersOp& c) {
            return localusers_dispatch::handle_localusers_op(ctx.correlation_id(), c,
                                                             admin->config().accounts);
        });
    registry.on<rmm_protocol::CmdProcessOp>(
        [](CommandContext& ctx, const rmm_protocol::CmdProcessOp& c) {
            return process_dispatch::handle_process_op(ctx.correlation_id(), c);
        });
    registry.on<rmm_protocol::UninstallCommand>(
        [admin](CommandContext& ctx, const rmm_protocol::UninstallCommand& c) {
            return uninstall_dispatch::handle_uninstall(ctx.correlation_id(), c,
                                                        admin->config().uninstall);
        });
    return admin;
}

}  // namespace rmm_services_linux
