#include "rmm_self_update/auto_update/dispatcher.hpp"

#include <rmm_base/log.hpp>
#include <rmm_base/rt/task.hpp>

namespace rmm_self_update::auto_update {

namespace {
namespace log = rmm_base::log;
namespace rt = rmm_base::rt;
constexpr std::string_view kTarget = "veltrane_agent_server::auto_update";

boost::asio::awaitable<tl::expected<void, std::string>> upgrade(
    const AutoUpdateConfig& config, std::string package, std::string version, std::string update_id,
    std::optional<StatusFrameSender> sender) {
    if (config.upgrade_fn) {
        auto op = config.upgrade_fn(std::move(package), std::move(version), std::move(update_id),
                                    std::move(sender));
        co_return co_await std::move(op);
    }
    auto op = run_self_upgrade(std::move(package), std::move(version), std::move(update_id),
                               std::move(sender), config.upgrade);
    co_return co_await std::move(op);
}

boost::asio::awaitable<void> report_failed(const AutoUpdateConfig& config,
                                           const std::string& update_id, const std::string& target,
                                           std::optional<StatusFrameSender> sender,
                                           const std::string& error) {
    auto op = send_status(update_id, "failed", config.upgrade.running_version, target,
                          std::move(sender), error, config.upgrade.link.get());
    (void)co_await std::move(op);
}

// The command websocket's road.
boost::asio::awaitable<void> ws_task(std::shared_ptr<const AutoUpdateConfig> config,
                                     std::shared_ptr<AutoUpdateState> state, UpdatePlan plan,
                                     StatusFrameSender sender) {
    const std::string update_id = "apt:" + plan.version;
    auto op = upgrade(*config, plan.package, plan.version, update_id, sender);
    auto r = co_await std::move(op);
    if (r) {
        {
            std::lock_guard lock(state->mu);
            state->backoff.reset();
        }
        log::info(kTarget, "",
                  {{"event", "auto_update.completed_in_process"}, {"target", plan.version}});
    } else {
        log::warn(
            kTarget, "",
            {{"event", "auto_update.failed"}, {"target", plan.version}, {"error", r.error()}});
        auto rep = report_failed(*config, update_id, plan.version, sender, r.error());
        co_await std::move(rep);
        BackoffEntry entry;
        {
            std::lock_guard lock(state->mu);
            entry = record_failure(state->backoff, plan.version, config->time->monotonic());
        }
        log::warn(
            kTarget, "",
            {{"event", "auto_update.backoff_set"},
             {"target", plan.version},
             {"attempts", static_cast<std::uint64_t>(entry.attempts)},
             {"retry_in_s", static_cast<std::int64_t>(backoff_delay(entry.attempts).count())}});
    }
    state->in_progress->store(false);
}

// The NATS road.
boost::asio::awaitable<void> nats_task(std::shared_ptr<const AutoUpdateConfig> config,
                                       std::shared_ptr<AutoUpdateState> state, std::string target,
                                       std::string update_id) {
    auto op = upgrade(*config, std::string(kDefaultPackage), target, update_id, std::nullopt);
    auto r = co_await std::move(op);
    if (r) {
        {
            std::lock_guard lock(state->mu);
            state->backoff.reset();
        }
        log::info(kTarget, "", {{"event", "auto_update.nats.dispatched"}, {"target", target}});
    } else {
        log::warn(kTarget, "",
                  {{"event", "auto_update.nats.failed"}, {"target", target}, {"error", r.error()}});
        auto rep = report_failed(*config, update_id, target, std::nullopt, r.error());
        co_await std::move(rep);
        std::lock_guard lock(state->mu);
        (void)record_failure(state->backoff, target, config->time->monotonic());
    }
    state->in_progress->store(false);
}

void relay_url_from_heartbeat(const AutoUpdateConfig& config, const nlohmann::json& payload) {
    if (!config.relay_url_pushed) return;
    const auto rc = payload.find("remoteConfig");
    if (rc == payload.end() || !rc->is_object()) return;
    const auto url = rc->find("natsRelayUrl");
    if (url == rc->end() || !url->is_string()) return;
    config.relay_url_pushed(url->get_ref<const std::string&>());
}

}  // namespace

std::shared_ptr<AutoUpdateState> NATS_UPDATE_STATE() {
    static const std::shared_ptr<AutoUpdateState> state = std::make_shared<AutoUpdateState>();
    return state;
}

AutoUpdateDispatcher::AutoUpdateDispatcher(rt::Executor ex,
                                           std::shared_ptr<const AutoUpdateConfig> config,
                                           std::shared_ptr<AutoUpdateState> state)
    : ex_(std::move(ex)), config_(std::move(config)), state_(std::move(state)) {}

void AutoUpdateDispatcher::dispatch(std::string_view type, const nlohmann::json& payload,
                                    StatusFrameSender sender) {
    if (type != "heartbeat_response" || !payload.is_object()) return;
    relay_url_from_heartbeat(*config_, payload);
    const auto offer = payload.find("agentUpdate");
    if (offer == payload.end() || offer->is_null()) return;
    const std::string& current = config_->upgrade.running_version;
    std::optional<UpdatePlan> plan;
    {
        std::lock_guard lock(state_->mu);
        plan = should_attempt_update(*offer, current, config_->time->monotonic(), state_->backoff);
    }
    if (!plan) return;
    bool idle = false;
    if (!state_->in_progress->compare_exchange_strong(idle, true)) {
        log::debug(kTarget, "",
                   {{"event", "auto_update.skip.in_progress"}, {"target", plan->version}});
        return;
    }
    log::info(kTarget, "",
              {{"event", "auto_update.start"},
               {"current", current},
               {"target", plan->version},
               {"pkg", plan->package}});
    auto body = ws_task(config_, state_, std::move(*plan), std::move(sender));
    (void)rt::spawn(ex_, std::move(body));
}

UpdateGate make_update_gate(rt::Executor ex, const std::shared_ptr<const AutoUpdateConfig>& config,
                            const std::shared_ptr<AutoUpdateState>& state) {
    UpdateGate gate;
    gate.in_progress = state->in_progress;
    gate.should_dispatch = [config, state](std::string_view target, std::string_view running) {
        std::lock_guard lock(state->mu);
        return should_dispatch_update(target, running, config->time->monotonic(), state->backoff);
    };
    gate.start = [ex = std::move(ex), config, state](std::string target, std::string update_id,
                                                     const std::string&) {
        auto body = nats_task(config, state, std::move(target), std::move(update_id));
        (void)rt::spawn(ex, std::move(body));
    };
    return gate;
}

}  // namespace rmm_self_update::auto_update
