#include "rmm_self_update/auto_update/upgrade.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <optional>

#include <rmm_base/log.hpp>
#include <rmm_base/process.hpp>
#include <rmm_base/rt/runtime.hpp>
#include <rmm_base/text.hpp>

namespace rmm_self_update::rpm {

std::vector<std::string> detached_install_args(std::string_view bin, std::string_view unit,
                                               std::string_view package) {
    std::vector<std::string> a = {"--scope",
                                  "--collect",
                                  "--no-block",
                                  "--unit=" + std::string(unit),
                                  "--slice=system.slice",
                                  "--property=KillMode=process",
                                  "--property=TimeoutStopSec=300",
                                  "--quiet",
                                  "--",
                                  std::string(bin)};
    auto tail = in_process_install_args(bin, package);
    a.insert(a.end(), tail.begin(), tail.end());
    return a;
}

std::vector<std::string> in_process_install_args(std::string_view bin, std::string_view package) {
    std::vector<std::string> a = {"-y", "--disablerepo=*", "--enablerepo=veltrane"};
    if (bin == "dnf") a.emplace_back("--refresh");
    a.emplace_back("upgrade");
    a.emplace_back("--");
    a.emplace_back(package);
    return a;
}

}  // namespace rmm_self_update::rpm

namespace rmm_self_update::auto_update {

namespace {
namespace log = rmm_base::log;
namespace process = rmm_base::process;
namespace rt = rmm_base::rt;
using Result = tl::expected<void, std::string>;
constexpr std::string_view kTarget = "veltrane_agent_server::auto_update";

struct Ran {
    std::optional<process::RunOutput> out;  // none: could not start
    std::optional<process::Error> spawn_error;
};

std::vector<std::string> base_env(const UpgradeConfig& c) {
    return c.env ? *c.env : process::current_env();
}

// Runs on the blocking pool with a deadline (the whole group is killed at it).
boost::asio::awaitable<Ran> run_job(process::Command cmd, std::chrono::seconds deadline) {
    auto job = [cmd = std::move(cmd), deadline]() mutable {
        process::Limits limits;
        limits.deadline = std::chrono::duration_cast<std::chrono::milliseconds>(deadline);
        limits.stdout_cap = 1024 * 1024;
        limits.stderr_cap = 1024 * 1024;
        auto r = process::run(std::move(cmd), limits);
        Ran ran;
        if (r)
            ran.out = std::move(*r);
        else
            ran.spawn_error = r.error();
        return ran;
    };
    auto op = rt::spawn_blocking(std::move(job));
    Ran ran = co_await std::move(op);
    co_return ran;
}

std::string err_text(const process::RunOutput& out) {
    return std::string(rmm_base::text::trim(rmm_base::text::to_utf8_lossy(out.stderr_bytes)));
}

std::string timed_out(std::string_view program, std::chrono::seconds deadline) {
    return std::string(program) + " timed out after " + std::to_string(deadline.count()) + " s";
}

// The error of an in-process job named `what`, or none when it exited 0.
std::optional<std::string> job_error(const std::string& what, const Ran& ran,
                                     std::chrono::seconds deadline) {
    if (!ran.out) return what + " spawn: " + ran.spawn_error->to_string();
    if (ran.out->timed_out) return timed_out(what, deadline);
    if (!ran.out->status.success())
        return what + " exit " + ran.out->status.to_string() + ": " + err_text(*ran.out);
    return std::nullopt;
}

// An install in a transient scope outside the agent's unit; what a road logs about it.
struct DetachedInstall {
    // The install's name in errors ("apt-get install", "dnf upgrade").
    std::string what;
    process::Command command;
    // systemd-run is missing (the in-process install follows).
    std::function<void(const process::Error&)> log_missing;
    // The install is on its way; the package's post-install step restarts the agent.
    std::function<void()> log_dispatched;
    // systemd-run refused (the in-process install follows).
    std::function<void(const process::RunOutput&)> log_refused;
};

bool not_found(const process::Error& e) {
    return e.kind == process::Error::Kind::Spawn && (e.os_error == ENOENT || e.os_error == 0);
}

struct Run {
    const UpgradeConfig& config;
    std::string package, version, update_id;
    std::optional<StatusFrameSender> sender;

    boost::asio::awaitable<void> status(const char* name) {
        auto op = send_status(update_id, name, config.running_version, version, sender,
                              std::nullopt, config.link.get());
        (void)co_await std::move(op);
    }

    std::string unit() const {
        return config.unit_name.empty() ? transient_unit_name() : config.unit_name;
    }

    // The install in the agent's own process tree, then "completed".
    boost::asio::awaitable<Result> in_process(std::string what, process::Command cmd) {
        auto op = run_job(std::move(cmd), config.install_deadline);
        Ran ran = co_await std::move(op);
        if (auto error = job_error(what, ran, config.install_deadline))
            co_return Result(tl::unexpect, std::move(*error));
        auto st = status("completed");
        co_await std::move(st);
        co_return Result{};
    }

    // The detached install; where systemd-run is missing or exits non-zero, `fallback`.
    boost::asio::awaitable<Result> detached_or_fallback(
        DetachedInstall install, std::function<boost::asio::awaitable<Result>()> fallback) {
        // Its package scripts restart the agent: the agent's stop leaves it running.
        install.command.survives_stop = true;
        auto dop = run_job(std::move(install.command), config.install_deadline);
        Ran d = co_await std::move(dop);
        if (!d.out) {
            if (!not_found(*d.spawn_error))
                co_return Result(tl::unexpect, "systemd-run spawn: " + d.spawn_error->to_string());
            install.log_missing(*d.spawn_error);
            auto fb = fallback();
            co_return co_await std::move(fb);
        }
        if (d.out->timed_out)
            co_return Result(tl::unexpect, timed_out(install.what, config.install_deadline));
        if (d.out->status.success()) {
            install.log_dispatched();
            co_return Result{};
        }
        install.log_refused(*d.out);
        auto fb = fallback();
        co_return co_await std::move(fb);
    }

    std::vector<std::string> apt_install_tail() const {
        return {"install",
                "-y",
                "--only-upgrade",
                "-o",
                "Dpkg::Lock::Timeout=60",
                "-o",
                "Dpkg::Options::=--force-confold",
                "-o",
                "Dpkg::Options::=--force-confdef",
                "--",
                package + "=" + version};
    }

    std::vector<std::string> apt_env() const { return base_env(config); }

    boost::asio::awaitable<Result> apt_fallback() {
        auto op = in_process(
            "apt-get install",
            process::Command{.program = "apt-get", .args = apt_install_tail(), .env = apt_env()});
        co_return co_await std::move(op);
    }

    boost::asio::awaitable<Result> apt_road() {
        auto st1 = status("downloading");
        co_await std::move(st1);
        process::Command refresh{
            .program = "apt-get",
            .args = {"-o", "Dir::Etc::SourceList=" + std::string(kAptSourceList), "-o",
                     "Dir::Etc::SourceParts=-", "update", "-y"},
            .env = apt_env()};
        auto rop = run_job(std::move(refresh), config.refresh_deadline);
        Ran r = co_await std::move(rop);
        if (auto error = job_error("apt-get update", r, config.refresh_deadline))
            co_return Result(tl::unexpect, std::move(*error));
        auto st2 = status("installing");
        co_await std::move(st2);
        const std::string u = unit();
        std::vector<std::string> args = {"--scope",
                                         "--collect",
                                         "--no-block",
                                         "--unit=" + u,
                                         "--slice=system.slice",
                                         "--property=KillMode=process",
                                         "--property=TimeoutStopSec=300",
                                         "--quiet",
                                         "--",
                                         "apt-get"};
        auto tail = apt_install_tail();
        args.insert(args.end(), tail.begin(), tail.end());
        DetachedInstall install{
            .what = "apt-get install",
            .command = {.program = "systemd-run", .args = std::move(args), .env = apt_env()},
            .log_missing =
                [](const process::Error& e) {
                    log::warn(kTarget, "systemd-run not on PATH; falling back to in-process apt",
                              {{"event", "auto_update.apt.systemd_run_missing"},
                               {"error", e.to_string()}});
                },
            .log_dispatched =
                [this, u] {
                    log::info(
                        kTarget,
                        "apt install dispatched in detached scope; postinst will restart agent",
                        {{"event", "auto_update.apt.detached_dispatched"},
                         {"unit", u},
                         {"pkg", package},
                         {"version", version}});
                },
            .log_refused =
                [](const process::RunOutput& out) {
                    constexpr std::string_view kRejected =
                        "systemd-run rejected; falling back to in-process apt (fragile)";
                    if (out.status.code)
                        log::warn(kTarget, kRejected,
                                  {{"event", "auto_update.apt.detached_failed"},
                                   {"exit_code", *out.status.code},
                                   {"stderr", err_text(out)}});
                    else
                        log::warn(kTarget, kRejected,
                                  {{"event", "auto_update.apt.detached_failed"},
                                   {"stderr", err_text(out)}});
                }};
        auto op = detached_or_fallback(std::move(install), [this] { return apt_fallback(); });
        co_return co_await std::move(op);
    }

    std::string front_end() const {
        struct stat st {};
        return ::stat(config.dnf_path.c_str(), &st) == 0 ? "dnf" : "yum";
    }

    std::vector<std::string> rpm_env() const {
        auto env = base_env(config);
        process::env_set(env, "LC_ALL", "C");
        return env;
    }

    boost::asio::awaitable<void> yum_expire_cache(const std::string& bin) {
        process::Command cmd{.program = bin,
                             .args = {"clean", "expire-cache"},
                             .env = rpm_env(),
                             .stdout_mode = process::OutputMode::Null};
        auto op = run_job(std::move(cmd), config.refresh_deadline);
        Ran r = co_await std::move(op);
        if (!r.out) {
            log::warn(kTarget,
                      "yum clean expire-cache spawn failed; proceeding with upgrade anyway",
                      {{"event", "auto_update.dnf.yum_expire_cache_spawn_failed"},
                       {"error", r.spawn_error->to_string()}});
        } else if (!r.out->status.success()) {
            log::warn(kTarget, "yum clean expire-cache failed; proceeding with upgrade anyway",
                      {{"event", "auto_update.dnf.yum_expire_cache_failed"},
                       {"exit_code", r.out->status.code.value_or(-1)},
                       {"stderr", err_text(*r.out)}});
        }
    }

    boost::asio::awaitable<Result> rpm_fallback() {
        const std::string bin = front_end();
        if (bin == "yum") {
            auto y = yum_expire_cache(bin);
            co_await std::move(y);
        }
        auto op = in_process(bin + " upgrade",
                             process::Command{.program = bin,
                                              .args = rpm::in_process_install_args(bin, package),
                                              .env = rpm_env()});
        co_return co_await std::move(op);
    }

    boost::asio::awaitable<Result> rpm_road() {
        const std::string bin = front_end();
        auto st1 = status("downloading");
        co_await std::move(st1);
        if (bin == "yum") {
            auto y = yum_expire_cache(bin);
            co_await std::move(y);
        }
        auto st2 = status("installing");
        co_await std::move(st2);
        const std::string u = unit();
        DetachedInstall install{
            .what = bin + " upgrade",
            .command = {.program = "systemd-run",
                        .args = rpm::detached_install_args(bin, u, package),
                        .env = rpm_env(),
                        .stdout_mode = process::OutputMode::Null,
                        .stderr_mode = process::OutputMode::Null},
            .log_missing =
                [](const process::Error& e) {
                    log::warn(kTarget, "systemd-run not on PATH; falling back to in-process dnf",
                              {{"event", "auto_update.dnf.systemd_run_missing"},
                               {"error", e.to_string()}});
                },
            .log_dispatched =
                [this, u, bin] {
                    log::info(kTarget,
                              "dnf upgrade dispatched in detached scope; %post will restart agent",
                              {{"event", "auto_update.dnf.detached_dispatched"},
                               {"unit", u},
                               {"bin", bin},
                               {"pkg", package},
                               {"version", version}});
                },
            .log_refused =
                [](const process::RunOutput& out) {
                    log::warn(kTarget,
                              "systemd-run rejected; falling back to in-process dnf (fragile)",
                              {{"event", "auto_update.dnf.detached_failed"},
                               {"exit_code", out.status.code.value_or(-1)}});
                }};
        auto op = detached_or_fallback(std::move(install), [this] { return rpm_fallback(); });
        co_return co_await std::move(op);
    }
};

}  // namespace

std::string transient_unit_name() {
    return "veltrane-self-update-" + std::to_string(::getpid()) + ".scope";
}

boost::asio::awaitable<Result> run_self_upgrade(std::string package, std::string version,
                                                std::string update_id,
                                                std::optional<StatusFrameSender> sender,
                                                const UpgradeConfig& config) {
    using rmm_common::PackageManager;
    const PackageManager road =
        config.package_manager ? config.package_manager() : PackageManager::Apt;
    if (road == PackageManager::Zypper)
        co_return Result(tl::unexpect, "self-update not supported on zypper-based distros yet");
    Run run{config, std::move(package), std::move(version), std::move(update_id),
            std::move(sender)};
    if (road == PackageManager::Apt) {
        auto op = run.apt_road();
        co_return co_await std::move(op);
    }
    auto op = run.rpm_road();
    co_return co_await std::move(op);
}

}  // namespace rmm_self_update::auto_update
