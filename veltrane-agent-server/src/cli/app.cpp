#include "veltrane_agent_server/cli/app.hpp"

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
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

void write_all(std::FILE* stream, const std::string& text) {
    if (!text.empty()) std::fwrite(text.data(), 1, text.size(), stream);
    std::fflush(stream);
}

// Runs the parsed subcommand to completion. Results are kept in named locals and the
// blocking jobs capture pointers into `cli`, which outlives them (GCC 12 has mishandled
// temporaries of `co_return co_await ...` in coroutines).
asio::awaitable<AppResult> dispatch(Cli cli, daemon::Rewire rewire) {
    if (std::holds_alternative<DaemonCommand>(cli.command)) {
        AppResult r = co_await daemon::run(cli.config, std::move(rewire));
        if (r) {
            // After its stop the daemon's process ends at once with status 0: what the stop
            // did not end (the link, disk retention, tasks whose waits ran out, blocking work
            // such as a collector's or a scan's child still running) ends with it, and is
            // not waited for.
            std::cout.flush();
            rmm_base::log::flush();
            std::fflush(nullptr);
            std::_Exit(0);
        }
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
asio::awaitable<int> main_body(std::vector<std::string> args, daemon::Rewire rewire) {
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
    AppResult result = co_await dispatch(std::move(*parsed), std::move(rewire));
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
    const int status = (*rt)->block_on(main_body(std::move(args), std::move(rewire)));
    // Tasks still running are dropped; running blocking work is waited for.
    (*rt)->shutdown();
    rmm_base::log::flush();
    return status;
}

}  // namespace veltrane_agent_server::cli
