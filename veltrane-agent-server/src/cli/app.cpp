#include "veltrane_agent_server/cli/app.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <iostream>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <rmm_base/log.hpp>
#include <rmm_base/rt.hpp>

#include "veltrane_agent_server/app_error.hpp"
#include "veltrane_agent_server/build_info.hpp"
#include "veltrane_agent_server/cli/cli.hpp"
#include "veltrane_agent_server/cli/daemon.hpp"
#include "veltrane_agent_server/cli/enroll.hpp"
#include "veltrane_agent_server/cli/local_commands.hpp"
#include "veltrane_agent_server/cli/status.hpp"

namespace veltrane_agent_server::cli {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// How long the daemon's exit waits for the runtime's teardown.
constexpr auto kDaemonTeardownBound = 500ms;

void write_all(std::FILE* stream, const std::string& text) {
    if (!text.empty()) std::fwrite(text.data(), 1, text.size(), stream);
    std::fflush(stream);
}

// Runs the parsed subcommand to completion. Results are kept in named locals and the
// blocking jobs capture pointers into `cli`, which outlives them (GCC 12 has mishandled
// temporaries of `co_return co_await ...` in coroutines).
asio::awaitable<AppResult> dispatch(Cli cli, daemon::Rewire rewire, bool* daemon_ran) {
    if (std::holds_alternative<DaemonCommand>(cli.command)) {
        *daemon_ran = true;
        AppResult r = co_await daemon::run(cli.config, std::move(rewire));
        co_return r;
    }
    if (const auto* e = std::get_if<EnrollCommand>(&cli.command)) {
        // `cli` outlives the blocking call: capture a pointer into it.
        auto job = [e] { return enroll::run(e->args); };
        AppResult r = co_await rmm_base::rt::spawn_blocking(job);
        co_return r;
    }
    if (const auto* d = std::get_if<DiagnosticCommand>(&cli.command)) {
        auto op = diagnostic::run(d->args);
        AppResult r = co_await std::move(op);
        co_return r;
    }
    if (std::holds_alternative<StatusCommand>(cli.command)) {
        status::run(cli.config, std::cout);
        co_return AppResult{};
    }
    if (std::holds_alternative<VersionCommand>(cli.command)) {
        std::cout << "veltrane-agent-server " << build_info::kVersion << " (git "
                  << build_info::kBuildId << ")" << std::endl;
        co_return AppResult{};
    }
    auto job = [] { return fim::accept_baseline(); };
    AppResult r = co_await rmm_base::rt::spawn_blocking(job);
    co_return r;
}

// Logging first, then the command line, then the subcommand. Gives the exit status.
asio::awaitable<int> main_body(std::vector<std::string> args, daemon::Rewire rewire,
                               bool* daemon_ran) {
    // The command line is read first (it logs nothing) so --log-level can set the filter.
    auto parsed = parse(args);
    if (parsed && parsed->log_level) {
        if (!rmm_base::log::init_with_filter(*parsed->log_level))
            rmm_base::log::warn(
                "veltrane_agent_server::cli",
                "--log-level is not a valid filter; keeping the VELTRANE_LOG filter",
                {{"event", "cli.log_level_invalid"}});
    } else {
        rmm_base::log::init();
    }
    if (!parsed) {
        write_all(stdout, parsed.error().out);
        write_all(stderr, parsed.error().err);
        co_return parsed.error().status;
    }
    AppResult result = co_await dispatch(std::move(*parsed), std::move(rewire), daemon_ran);
    std::cout.flush();
    if (!result) {
        write_all(stderr, result.error().render());
        co_return 1;
    }
    co_return 0;
}

}  // namespace

int program_main(int argc, char** argv, daemon::Rewire rewire) {
    auto rt = rmm_base::rt::Runtime::create();
    if (!rt) {
        std::fputs("Failed building the Runtime\n", stderr);
        return 1;
    }
    std::vector<std::string> args;
    args.reserve(static_cast<std::size_t>(argc));
    for (int i = 0; i < argc; ++i) args.emplace_back(argv[i] ? argv[i] : "");
    bool daemon_ran = false;
    const int status = (*rt)->block_on(main_body(std::move(args), std::move(rewire), &daemon_ran));
    if (!daemon_ran) {
        // Tasks still running are dropped; running blocking work is waited for.
        (*rt)->shutdown();
        rmm_base::log::flush();
        return status;
    }
    // The daemon's process ends right after its stop. What the stop left running (the link,
    // disk retention, tasks whose waits ran out) is torn down with the runtime, but blocking
    // work that does not end (a collector's or a package scan's child) is not waited for
    // beyond a short bound: the process then ends without it.
    std::promise<void> torn_down;
    std::future<void> done = torn_down.get_future();
    std::thread([runtime = std::move(*rt), torn_down = std::move(torn_down)]() mutable {
        runtime->shutdown();
        runtime.reset();
        torn_down.set_value();
    }).detach();
    const bool in_time = done.wait_for(kDaemonTeardownBound) == std::future_status::ready;
    rmm_base::log::flush();
    if (!in_time) {
        std::fflush(nullptr);
        std::_Exit(status);
    }
    return status;
}

}  // namespace veltrane_agent_server::cli
