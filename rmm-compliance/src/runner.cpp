#include "rmm_compliance/runner.hpp"

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <fstream>
#include <sstream>

#include <boost/asio/this_coro.hpp>

#include <rmm_base/io_error.hpp>
#include <rmm_base/process.hpp>
#include <rmm_base/rt/select.hpp>
#include <rmm_base/rt/task.hpp>
#include <rmm_base/text.hpp>

#include "rmm_compliance/lynis.hpp"
#include "rmm_compliance/progress.hpp"

namespace rmm_compliance::runner {

namespace asio = boost::asio;
namespace process = rmm_base::process;
namespace rt = rmm_base::rt;

std::string ScanError::to_string() const {
    switch (kind) {
        case Kind::NotInstalled:
            return "lynis is not installed";
        case Kind::RunFailed:
            return "lynis run failed: " + detail;
        case Kind::ReportUnavailable:
            break;
    }
    return "lynis report unavailable: " + detail;
}

std::optional<std::filesystem::path> find_on_path(std::string_view program,
                                                  const std::optional<std::string>& path_env) {
    if (!path_env) return std::nullopt;
    const std::string& path = *path_env;
    if (!rmm_base::text::is_utf8(path) || program.empty()) return std::nullopt;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t colon = path.find(':', start);
        if (colon == std::string::npos) colon = path.size();
        const std::string dir = path.substr(start, colon - start);
        start = colon + 1;
        // Empty and relative elements would make the lookup depend on the working directory.
        if (dir.empty() || dir.front() != '/') continue;
        std::filesystem::path candidate = std::filesystem::path(dir) / std::string(program);
        struct stat st {};
        if (::stat(candidate.c_str(), &st) == 0) return candidate;
    }
    return std::nullopt;
}

bool binary_on_path(std::string_view program, const std::optional<std::string>& path_env) {
    return find_on_path(program, path_env).has_value();
}

namespace {

ScanError run_failed(std::string detail) {
    return ScanError{ScanError::Kind::RunFailed, std::move(detail)};
}

tl::expected<std::string, std::string> read_report(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return tl::unexpected(rmm_base::io_error_text(errno ? errno : ENOENT));
    std::ostringstream ss;
    ss << in.rdbuf();
    if (in.bad()) return tl::unexpected(rmm_base::io_error_text(EIO));
    std::string text = ss.str();
    if (!rmm_base::text::is_utf8(text))
        return tl::unexpected(std::string("stream did not contain valid UTF-8"));
    return text;
}

}  // namespace

asio::awaitable<tl::expected<normalize::ScanSummary, ScanError>> scan_lynis(ScanConfig config,
                                                                            ProgressFn progress) {
    using Result = tl::expected<normalize::ScanSummary, ScanError>;
    auto found = find_on_path(config.program, config.path_env);
    if (!found) {
        progress = nullptr;
        co_return Result(tl::unexpected(ScanError{ScanError::Kind::NotInstalled, {}}));
    }
    // A report of an earlier run must never pass for this one's.
    std::error_code ignored;
    std::filesystem::remove(config.report_path, ignored);

    process::Command cmd;
    cmd.program = found->string();
    cmd.args = config.args;
    cmd.env = process::current_env();
    if (config.path_env) process::env_set(cmd.env, "PATH", *config.path_env);
    cmd.stdin_mode = process::StdinMode::Null;
    cmd.stdout_mode = process::OutputMode::Pipe;
    cmd.stderr_mode = process::OutputMode::Null;
    const auto ex = co_await asio::this_coro::executor;
    auto spawned = process::Child::spawn(ex, std::move(cmd));
    if (!spawned) co_return Result(tl::unexpected(run_failed(spawned.error().to_string())));
    process::Child child = std::move(*spawned);

    // The deadline kills the whole group; the reader then sees the end of the pipe.
    std::atomic<bool> timed_out{false};
    rt::CancellationToken done;
    auto guard = [](process::Child* c, std::atomic<bool>* flag, rt::CancellationToken token,
                    std::chrono::milliseconds limit) -> asio::awaitable<void> {
        const bool cancelled = co_await rt::sleep_or_cancelled(limit, token);
        if (!cancelled) {
            flag->store(true);
            (void)c->kill_group(SIGKILL);
        }
    };
    auto guard_op = guard(&child, &timed_out, done, config.run_limit);
    rt::TaskHandle<void> guard_task = rt::spawn(ex, std::move(guard_op));

    // Whole lines. After the first line that is not UTF-8 the output is still read to its end
    // (and dropped), so the program never meets a closed pipe.
    progress::ProgressTracker tracker;
    auto lines = child.for_each_utf8_line(process::Stream::Stdout, [&](std::string_view text) {
        if (auto step = tracker.observe(text)) {
            if (progress) progress(step->first, std::move(step->second));
        }
    });
    co_await std::move(lines);
    progress = nullptr;
    auto wait_op = child.wait();
    auto status = co_await std::move(wait_op);
    done.cancel();
    auto join_op = guard_task.join();
    (void)co_await std::move(join_op);
    if (timed_out.load()) {
        const auto secs = std::chrono::duration_cast<std::chrono::seconds>(config.run_limit);
        co_return Result(
            tl::unexpected(run_failed("lynis timed out (>" + std::to_string(secs.count()) + "s)")));
    }
    if (!status) co_return Result(tl::unexpected(run_failed(status.error().to_string())));

    auto text = read_report(config.report_path);
    if (!text)
        co_return Result(
            tl::unexpected(ScanError{ScanError::Kind::ReportUnavailable, std::move(text.error())}));
    co_return Result(normalize::normalize_lynis(lynis::parse_lynis_report(*text)));
}

}  // namespace rmm_compliance::runner
