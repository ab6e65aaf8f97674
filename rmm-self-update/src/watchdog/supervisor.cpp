#include "rmm_self_update/watchdog/supervisor.hpp"

#include <rmm_base/io_error.hpp>
#include <rmm_base/log.hpp>
#include <rmm_base/process.hpp>
#include <rmm_base/text.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <limits>

namespace rmm_self_update::watchdog {

namespace log = rmm_base::log;
namespace rt = rmm_base::rt;

namespace {
// The targets of the daemon these parts were written for, kept so log filters still match.
constexpr std::string_view kSupervisorTarget = "veltrane_agent_server::watchdog::supervisor";
constexpr std::string_view kRollbackTarget = "veltrane_agent_server::watchdog::rollback";
constexpr std::string_view kDaemonTarget = "veltrane_agent_server::cli::daemon";

std::string trimmed(std::string_view s) {
    return std::string(rmm_base::text::trim(s));
}
}  // namespace

namespace rollback {

EventChannel make_event_channel() {
    return EventChannel(16);
}

tl::expected<void, std::string> check_script_ownership(const std::filesystem::path& script) {
    struct stat st {};
    if (::stat(script.c_str(), &st) != 0) {
        // Nothing there to have been tampered with: the shell reports the missing script.
        if (errno == ENOENT) return {};
        return tl::unexpected(rmm_base::io_error_text(errno));
    }
    if (!S_ISREG(st.st_mode)) return tl::unexpected(std::string("not a regular file"));
    if (st.st_uid != 0) return tl::unexpected(std::string("not owned by root"));
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return tl::unexpected(std::string("writable by group or others"));
    const auto dir =
        script.parent_path().empty() ? std::filesystem::path(".") : script.parent_path();
    if (::stat(dir.c_str(), &st) != 0)
        return tl::unexpected("directory: " + rmm_base::io_error_text(errno));
    if (st.st_uid != 0) return tl::unexpected(std::string("directory not owned by root"));
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        return tl::unexpected(std::string("directory writable by group or others"));
    }
    return {};
}

boost::asio::awaitable<tl::expected<void, WatchdogIoError>> BashRollbackRunner::run(
    std::string reason, std::map<std::string, std::string> env) {
    if (auto ok = check_script_ownership(script_); !ok) {
        co_return tl::unexpected(
            WatchdogIoError{EPERM, "rollback script " + script_ + " refused: " + ok.error()});
    }
    rmm_base::process::Command cmd;
    cmd.program = shell_;
    cmd.args = {script_};
    cmd.env = {std::string("PATH=") + kRollbackPath, "VELTRANE_ROLLBACK_REASON=" + reason};
    for (const auto& [k, v] : env) rmm_base::process::env_set(cmd.env, k, v);
    // The script's input and output are the daemon's own (the journal under systemd).
    cmd.stdin_mode = rmm_base::process::StdinMode::Inherit;
    cmd.stdout_fd = STDOUT_FILENO;
    rmm_base::process::Limits limits;
    limits.stdout_cap = 0;
    limits.stderr_cap = 64 * 1024;
    limits.deadline = limit_;
    auto job = [&cmd, &limits] { return rmm_base::process::run(std::move(cmd), limits); };
    auto out = co_await rt::spawn_blocking(job);
    if (!out)
        co_return tl::unexpected(WatchdogIoError{out.error().os_error, out.error().to_string()});
    if (out->timed_out) {
        const auto ms = limit_.count();
        const auto limit_text =
            ms % 1000 == 0 ? std::to_string(ms / 1000) + "s" : std::to_string(ms) + "ms";
        co_return tl::unexpected(
            WatchdogIoError{ETIMEDOUT, "rollback.sh timed out after " + limit_text});
    }
    if (!out->status.success()) {
        const auto err = rmm_base::text::to_utf8_lossy(out->stderr_bytes);
        if (out->status.code) {
            log::error(kRollbackTarget, "rollback.sh exited non-zero",
                       {{"code", *out->status.code}, {"stderr", err}});
        } else {
            log::error(kRollbackTarget, "rollback.sh exited non-zero", {{"stderr", err}});
        }
    }
    co_return tl::expected<void, WatchdogIoError>{};
}

void exit_now(int code) {
    log::flush();
    std::fflush(nullptr);
    ::_exit(code);
}

boost::asio::awaitable<void> outcome_listener(EventChannel events, ExitFn exit_fn) {
    for (;;) {
        auto ev = co_await events.recv();
        if (!ev) co_return;
        if (std::holds_alternative<Promoted>(*ev)) {
            log::info(kRollbackTarget, "agent promoted to healthy — rollback marker cleared",
                      {{"event", "watchdog.promoted"}});
            continue;
        }
        const auto& rb = std::get<RolledBack>(*ev);
        log::error(kRollbackTarget,
                   "rollback dispatched; exiting daemon (systemd will receive the new binary)",
                   {{"event", "watchdog.rollback"}, {"reason", rb.reason}});
        exit_fn(42);
        co_return;
    }
}

}  // namespace rollback

namespace supervisor {

void HealthyNotifier::signal_healthy() const {
    cells_->healthy.exchange(true);
    cells_->notify.notify_one();
}

void HealthyNotifier::signal_error() const {
    cells_->errors.fetch_add(1);
    cells_->notify.notify_one();
}

void SupervisorHandle::abort() && {
    cells_->shutdown.exchange(true);
    cells_->notify.notify_one();
    cells_.reset();
    task_ = {};
}

namespace {
boost::asio::awaitable<bool> wait_for(rt::TaskHandle<void> task, std::chrono::milliseconds grace) {
    auto op = task.join_for(grace);
    const bool ended = co_await std::move(op);
    co_return ended;
}
}  // namespace

boost::asio::awaitable<bool> SupervisorHandle::stop(std::chrono::milliseconds grace) && {
    auto task = std::move(task_);
    std::move(*this).abort();
    return wait_for(std::move(task), grace);
}

boost::asio::awaitable<void> trigger_rollback(std::filesystem::path watchdog_dir,
                                              std::string reason,
                                              std::shared_ptr<rollback::RollbackRunner> runner,
                                              rollback::EventChannel events) {
    std::map<std::string, std::string> env;
    if (auto m = marker::MarkerStore(watchdog_dir).read(); m && *m) {
        env["VELTRANE_ROLLBACK_INSTALLED_AT"] = (*m)->installed_at;
        env["VELTRANE_ROLLBACK_NEW_VERSION"] = (*m)->new_version;
        env["VELTRANE_ROLLBACK_PREV_VERSION"] = (*m)->previous_version;
    }
    auto r = co_await runner->run(reason, std::move(env));
    if (!r) {
        log::error(kSupervisorTarget, "rollback runner failed",
                   {{"error", r.error().message}, {"reason", reason}});
    }
    events.try_send(rollback::SupervisorEvent{rollback::RolledBack{reason}});
}

namespace {

struct TaskArgs {
    SupervisorConfig config;
    std::shared_ptr<rollback::RollbackRunner> runner;
    rollback::EventChannel events;
    std::shared_ptr<Cells> cells;
    bool armed = false;
};

// The frozen state is kept for the record only: a frozen agent still rolls back.
boost::asio::awaitable<void> roll_back(TaskArgs& a, std::string reason) {
    co_await trigger_rollback(a.config.watchdog_dir, std::move(reason), a.runner, a.events);
}

boost::asio::awaitable<void> idle_task(TaskArgs a) {
    log::debug(kSupervisorTarget, "no install-pending marker; watchdog idle",
               {{"event", "watchdog.skip"}});
    for (;;) {
        co_await a.cells->notify.notified();
        if (a.cells->shutdown.load()) break;
        a.cells->healthy.store(false);
        a.cells->errors.store(0);
    }
    a.events.close();
}

boost::asio::awaitable<void> armed_task(TaskArgs a) {
    const auto timeout_s =
        std::chrono::duration_cast<std::chrono::seconds>(a.config.timeout).count();
    log::info(
        kSupervisorTarget, "post-update watchdog armed",
        {{"event", "watchdog.arm"}, {"timeout_s", timeout_s}, {"max_errors", a.config.max_errors}});
    std::uint64_t count = 0;
    const auto deadline = a.config.time->monotonic() + a.config.timeout;
    auto& cells = *a.cells;
    for (;;) {
        auto remaining = deadline - a.config.time->monotonic();
        bool woken = false;
        if (remaining > rt::Clock::duration::zero()) {
            auto waited = co_await rt::timeout(cells.notify.notified(), remaining);
            woken = waited.has_value();
        }
        if (!woken) {
            // A signal that is already pending wins over the deadline.
            woken = cells.shutdown.load() || cells.healthy.load() || cells.errors.load() != 0;
        }
        if (!woken) {
            log::error(kSupervisorTarget, "no heartbeat_response within timeout — rolling back",
                       {{"event", "watchdog.timeout"}, {"timeout_s", timeout_s}});
            co_await roll_back(a, "timeout_no_heartbeat");
            break;
        }
        if (cells.shutdown.load()) {
            log::debug(kSupervisorTarget, "watchdog shutdown requested",
                       {{"event", "watchdog.shutdown"}});
            break;
        }
        if (cells.healthy.exchange(false)) {
            cells.errors.exchange(0);
            std::string expected = "unknown";
            if (auto m = marker::MarkerStore(a.config.watchdog_dir).read(); m && *m)
                expected = (*m)->new_version;
            const auto& running = a.config.running_version;
            if (trimmed(expected) == "unknown" || trimmed(running) == trimmed(expected)) {
                log::info(
                    kSupervisorTarget, "first healthy heartbeat — version matches, clearing marker",
                    {{"event", "watchdog.healthy"}, {"running", running}, {"expected", expected}});
                if (auto c = marker::MarkerStore(a.config.watchdog_dir).clear(); !c) {
                    log::warn(kSupervisorTarget, "failed to clear install-pending marker",
                              {{"error", c.error().message}});
                }
                a.events.try_send(rollback::SupervisorEvent{rollback::Promoted{}});
            } else {
                log::error(kSupervisorTarget,
                           "running version != marker.new_version — rolling back",
                           {{"event", "watchdog.version_mismatch"},
                            {"running", running},
                            {"expected", expected}});
                co_await roll_back(a, "version_mismatch");
            }
            break;
        }
        const auto taken = cells.errors.exchange(0);
        if (taken == 0) continue;
        count = (count > std::numeric_limits<std::uint64_t>::max() - taken)
                    ? std::numeric_limits<std::uint64_t>::max()
                    : count + taken;
        log::warn(kSupervisorTarget, "heartbeat_response error",
                  {{"event", "watchdog.error"}, {"consecutive", count}});
        if (count >= a.config.max_errors) {
            co_await roll_back(a, "heartbeat_errors");
            break;
        }
    }
    a.events.close();
}

}  // namespace

SupervisorHandle spawn(const rt::Executor& ex, SupervisorConfig config,
                       std::shared_ptr<rollback::RollbackRunner> runner,
                       rollback::EventChannel events) {
    auto cells = std::make_shared<Cells>();
    auto m = marker::MarkerStore(config.watchdog_dir).read();
    TaskArgs args{std::move(config), std::move(runner), std::move(events), cells, m && *m};
    auto task = args.armed ? rt::spawn(ex, armed_task(std::move(args)))
                           : rt::spawn(ex, idle_task(std::move(args)));
    return SupervisorHandle(std::move(cells), std::move(task));
}

}  // namespace supervisor

WatchdogStart init_watchdog(const rt::Executor& ex, const WatchdogOptions& options) {
    const std::string& running = options.running_version;
    const auto now = marker::installed_at_now(*options.time);

    history::HistoryStore history(options.watchdog_dir);
    if (auto r = history.reconcile_from_log(); !r) {
        log::warn(kDaemonTarget, "rollback history reconcile failed; continuing with stale .json",
                  {{"event", "watchdog.history.reconcile_err"}, {"error", r.error().message}});
    }
    auto frozen_state = std::make_shared<frozen::FrozenState>();
    if (auto f = frozen::FrozenState::from_history(history, now); !f) {
        log::warn(kDaemonTarget, "frozen-state compute failed; assuming not frozen",
                  {{"event", "watchdog.frozen.compute_err"}, {"error", f.error().message}});
    } else {
        *frozen_state = *f;
        if (f->frozen) {
            log::error(kDaemonTarget,
                       "agent is in frozen state — heartbeat_light only, privileged ops refused",
                       {{"event", "agent.frozen"}, {"reason", f->reason.value_or("unknown")}});
        }
    }

    marker::MarkerStore store(options.watchdog_dir);
    if (auto m = store.read(); m && !*m) {
        auto prev = version_assert::read_previous_version(options.state_dir);
        if (prev && *prev != running) {
            log::warn(
                kDaemonTarget,
                "version advanced without a marker — synthesizing install-pending to arm probation",
                {{"event", "watchdog.self_arm"}, {"running", running}, {"previous", *prev}});
            if (auto w = store.write({marker::installed_at_now(*options.time), running, *prev});
                !w) {
                log::warn(kDaemonTarget, "self-arm marker write failed; continuing unarmed",
                          {{"error", w.error().message}});
            }
        }
    }
    // A marker that cannot be read is left as it is, unarmed and without a record.

    WatchdogStart out;
    out.frozen = frozen_state;
    auto m = store.read();
    if (!m || !*m) return out;

    const auto& mk = **m;
    if (trimmed(mk.previous_version) == trimmed(running) &&
        trimmed(mk.new_version) != trimmed(running)) {
        // The rollback already put the previous version back: arming again would roll
        // "back" to the version that is running, for ever.
        const auto aside = options.watchdog_dir / "install-pending.rolled-back";
        std::error_code ec;
        std::filesystem::rename(store.path(), aside, ec);
        log::warn(
            kDaemonTarget,
            "running the previous version after a rollback; marker set aside, watchdog not armed",
            {{"event", "watchdog.rolled_back_start"},
             {"running", running},
             {"failed_version", mk.new_version},
             {"error", ec ? rmm_base::io_error_text(ec.value()) : std::string()}});
        return out;
    }

    log::info(kDaemonTarget, "install-pending marker present; activating watchdog",
              {{"event", "watchdog.activate"}});
    auto events = rollback::make_event_channel();
    std::shared_ptr<rollback::RollbackRunner> runner = options.runner;
    if (!runner) {
        runner = std::make_shared<rollback::BashRollbackRunner>(options.rollback_script.string(),
                                                                options.script_limit);
    }
    supervisor::SupervisorConfig cfg{options.watchdog_dir, running, options.timeout,
                                     options.max_errors, options.time};
    out.handle = supervisor::spawn(ex, std::move(cfg), std::move(runner), events);
    rt::spawn(ex, rollback::outcome_listener(events, options.exit_fn));
    return out;
}

}  // namespace rmm_self_update::watchdog
