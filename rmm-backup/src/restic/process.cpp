#include "rmm_restic/process.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/this_coro.hpp>

#include "rmm_base/io_error.hpp"
#include "rmm_base/log.hpp"
#include "rmm_base/process.hpp"
#include "rmm_base/rt/select.hpp"
#include "rmm_base/rt/task.hpp"
#include "rmm_base/text.hpp"

namespace rmm_restic::process {

namespace bp = rmm_base::process;
namespace rt = rmm_base::rt;
namespace fs = std::filesystem;

std::atomic<std::uint64_t> PW_SEQ{0};

namespace {

constexpr std::string_view kTarget = "rmm_restic::process";
constexpr std::string_view kRunTempPrefix = "restic-tmp-";

std::string os_text(int err) {
    return bp::Error{bp::Error::Kind::Io, err, {}}.to_string();
}

}  // namespace

tl::expected<void, std::string> ensure_state_dir(const fs::path& dir) {
    std::error_code ec;
    if (dir.has_parent_path()) fs::create_directories(dir.parent_path(), ec);
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return tl::unexpected(os_text(errno));
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) return tl::unexpected(os_text(errno));
    if (S_ISLNK(st.st_mode))
        return tl::unexpected("state directory " + dir.string() + " is a symbolic link");
    if (!S_ISDIR(st.st_mode))
        return tl::unexpected("state directory " + dir.string() + " is not a directory");
    if (st.st_uid != ::geteuid())
        return tl::unexpected("state directory " + dir.string() + " is not owned by the agent");
    if ((st.st_mode & 07777) != 0700 && ::chmod(dir.c_str(), 0700) != 0)
        return tl::unexpected(os_text(errno));
    return {};
}

tl::expected<fs::path, std::string> write_private_file(const fs::path& dir, std::string_view name,
                                                       std::string_view content) {
    const fs::path path = dir / std::string(name);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return tl::unexpected(os_text(errno));
    std::size_t done = 0;
    while (done < content.size()) {
        const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int err = errno;
            ::close(fd);
            ::unlink(path.c_str());
            return tl::unexpected(os_text(err));
        }
        done += static_cast<std::size_t>(n);
    }
    if (::close(fd) != 0) {
        const int err = errno;
        ::unlink(path.c_str());
        return tl::unexpected(os_text(err));
    }
    return path;
}

tl::expected<fs::path, std::string> write_password_file(const fs::path& state_dir,
                                                        std::string_view password) {
    if (auto d = ensure_state_dir(state_dir); !d) return tl::unexpected("pwfile: " + d.error());
    const auto seq = PW_SEQ.fetch_add(1);
    const std::string name = "restic-pw-" + std::to_string(::getpid()) + "-" + std::to_string(seq);
    auto p = write_private_file(state_dir, name, password);
    if (!p) return tl::unexpected("pwfile: " + p.error());
    return p;
}

tl::expected<fs::path, std::string> make_run_temp_dir(const fs::path& state_dir) {
    static std::atomic<std::uint64_t> seq{0};
    if (auto d = ensure_state_dir(state_dir); !d) return tl::unexpected("tmpdir: " + d.error());
    // A leftover of a name (an earlier agent with the same process id) is never reused: the
    // next number is taken.
    for (int attempt = 0;; ++attempt) {
        const fs::path dir = state_dir / (std::string(kRunTempPrefix) + std::to_string(::getpid()) +
                                          "-" + std::to_string(seq.fetch_add(1)));
        if (::mkdir(dir.c_str(), 0700) == 0) return dir;
        if (errno != EEXIST || attempt == 99) return tl::unexpected("tmpdir: " + os_text(errno));
    }
}

void remove_run_temp_dir(const fs::path& dir) noexcept {
    if (dir.empty()) return;
    std::error_code ec;
    fs::remove_all(dir, ec);
}

std::size_t sweep_state_dir(const fs::path& state_dir) {
    std::size_t removed = 0;
    std::error_code ec;
    for (fs::directory_iterator it(state_dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        std::error_code rm;
        // A run's temporary directory goes with what it holds (a link of that name alone).
        if (name.rfind(kRunTempPrefix, 0) == 0) {
            if (fs::remove_all(it->path(), rm) > 0 && !rm) ++removed;
            continue;
        }
        const bool ours = name.rfind("restic-pw-", 0) == 0 ||
                          (name.rfind("gcs-sa-", 0) == 0 && name.size() > 5 &&
                           name.compare(name.size() - 5, 5, ".json") == 0) ||
                          (name.rfind("db-dump-", 0) == 0 && name.size() > 4 &&
                           name.compare(name.size() - 4, 4, ".sql") == 0);
        if (!ours) continue;
        if (fs::remove(it->path(), rm)) ++removed;
    }
    return removed;
}

std::optional<std::string> find_program(std::string_view name,
                                        const std::vector<std::string>& env) {
    if (name.find('/') != std::string_view::npos) return std::string(name);
    auto path = bp::env_get(env, "PATH");
    std::string_view dirs = path ? std::string_view(*path)
                                 : "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
    while (true) {
        const auto colon = dirs.find(':');
        const std::string_view dir = dirs.substr(0, colon);
        if (!dir.empty() && dir.front() == '/') {
            const std::string candidate = std::string(dir) + "/" + std::string(name);
            struct stat st {};
            if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
                ::access(candidate.c_str(), X_OK) == 0)
                return candidate;
        }
        if (colon == std::string_view::npos) break;
        dirs.remove_prefix(colon + 1);
    }
    return std::nullopt;
}

std::string last_lines(std::string_view text, std::size_t n) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        auto nl = text.find('\n', start);
        std::string_view line =
            text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }
    std::string out;
    const std::size_t first = lines.size() > n ? lines.size() - n : 0;
    for (std::size_t i = first; i < lines.size(); ++i) {
        if (i > first) out += '\n';
        out += lines[i];
    }
    return out;
}

std::vector<std::string> child_env(const repo::EnvPairs& pairs) {
    auto env = bp::current_env();
    for (const auto& [k, v] : pairs) bp::env_set(env, k, v);
    return env;
}

SystemRestic::SystemRestic(std::string program, Paths paths)
    : program_(std::move(program)), paths_(std::move(paths)) {}

std::shared_ptr<SystemRestic> SystemRestic::make_default(Paths paths) {
    struct stat st {};
    const std::string bundled(kBundledRestic);
    std::string program = ::stat(bundled.c_str(), &st) == 0 ? bundled : std::string("restic");
    return std::make_shared<SystemRestic>(std::move(program), std::move(paths));
}

namespace {

// On every way out of a run: stops the helper tasks, kills restic when it was not awaited
// (the run was abandoned), then removes the password file and the temporary directory.
struct RunGuard {
    fs::path pwfile;
    fs::path tmpdir;
    std::shared_ptr<bp::Child> child;
    std::vector<rt::TaskHandle<void>*> tasks;
    ~RunGuard() {
        for (auto* t : tasks)
            if (t && t->valid()) t->abort();
        if (child) static_cast<void>(child->kill_group(SIGKILL));
        if (!pwfile.empty()) {
            std::error_code ec;
            fs::remove(pwfile, ec);
        }
        remove_run_temp_dir(tmpdir);
    }
};

}  // namespace

boost::asio::awaitable<RunOutcome> SystemRestic::run(Args args, repo::EnvPairs env,
                                                     std::string password, LineHandler& on_line,
                                                     rt::CancellationToken cancel) {
    std::string repository;
    if (args.size() >= 2 && args[0] == "-r") repository = args[1];
    repo::EnvPairs unlock_env = repository.empty() ? repo::EnvPairs{} : env;
    std::string unlock_password = repository.empty() ? std::string() : password;
    bool ended_by_stop = false;
    auto op = run_once(std::move(args), std::move(env), std::move(password), on_line,
                       std::move(cancel), ended_by_stop);
    RunOutcome out = co_await std::move(op);
    if (ended_by_stop && !repository.empty()) {
        auto unlock_op = remove_stale_locks(std::move(repository), std::move(unlock_env),
                                            std::move(unlock_password));
        co_await std::move(unlock_op);
    }
    co_return out;
}

boost::asio::awaitable<RunOutcome> SystemRestic::remove_stale_locks(std::string repository,
                                                                    repo::EnvPairs env,
                                                                    std::string password) {
    auto ex = co_await boost::asio::this_coro::executor;
    rt::CancellationToken limit;
    auto timed_out = std::make_shared<std::atomic<bool>>(false);
    auto timer = [](rt::CancellationToken t, std::chrono::milliseconds d,
                    std::shared_ptr<std::atomic<bool>> flag) -> boost::asio::awaitable<void> {
        auto op = rt::sleep_or_cancelled(d, t);
        const bool cancelled = co_await std::move(op);
        if (!cancelled) {
            flag->store(true);
            t.cancel();
        }
    };
    auto timer_op = timer(limit, unlock_limit_, timed_out);
    auto timer_task = rt::spawn(ex, std::move(timer_op));
    LineHandler ignore = [](std::string) {};
    bool stopped = false;
    auto op = run_once({"-r", repository, "unlock"}, std::move(env), std::move(password), ignore,
                       limit, stopped);
    RunOutcome out = co_await std::move(op);
    limit.cancel();
    auto joined = co_await timer_task.join();
    static_cast<void>(joined);
    const std::string url = repo::redact_repository(repository);
    if (out.exit_code == 0) {
        rmm_base::log::info(kTarget, "", {{"event", "backup.restic.unlock"}, {"url", url}});
    } else {
        rmm_base::log::warn(kTarget, "",
                            {{"event", "backup.restic.unlock_failed"},
                             {"url", url},
                             {"exit_code", out.exit_code},
                             {"timed_out", timed_out->load()},
                             {"stderr", repo::redact_in(out.stderr_tail, repository)}});
    }
    co_return out;
}

boost::asio::awaitable<RunOutcome> SystemRestic::run_once(Args args, repo::EnvPairs env,
                                                          std::string password,
                                                          LineHandler& on_line,
                                                          rt::CancellationToken cancel,
                                                          bool& ended_by_stop) {
    RunGuard guard;
    auto pw = write_password_file(paths_.state_dir, password);
    if (!pw) co_return RunOutcome{127, pw.error(), {}};
    guard.pwfile = *pw;
    auto tmpdir = make_run_temp_dir(paths_.state_dir);
    if (!tmpdir) co_return RunOutcome{127, tmpdir.error(), {}};
    guard.tmpdir = *tmpdir;

    bp::Command cmd;
    cmd.env = bp::current_env();
    bool cache_given = false;
    for (const auto& [k, v] : env) {
        bp::env_set(cmd.env, k, v);
        if (k == "RESTIC_CACHE_DIR") cache_given = true;
    }
    if (!cache_given) bp::env_set(cmd.env, "RESTIC_CACHE_DIR", paths_.cache_dir.string());
    bp::env_set(cmd.env, "TMPDIR", tmpdir->string());
    auto exe = find_program(program_, cmd.env);
    if (!exe)
        co_return RunOutcome{127, bp::Error{bp::Error::Kind::Spawn, ENOENT, {}}.to_string(), {}};
    cmd.program = *exe;
    cmd.args.reserve(args.size() + 2);
    cmd.args.emplace_back("--password-file");
    cmd.args.push_back(pw->string());
    for (auto& a : args) cmd.args.push_back(std::move(a));
    // Standard input: the null device (the command's default), never the agent's own.

    auto ex = co_await boost::asio::this_coro::executor;
    auto spawned = bp::Child::spawn(ex, std::move(cmd));
    if (!spawned) co_return RunOutcome{127, spawned.error().to_string(), {}};
    auto child = std::make_shared<bp::Child>(std::move(*spawned));
    guard.child = child;

    auto read_err = [](std::shared_ptr<bp::Child> c) -> boost::asio::awaitable<std::string> {
        std::string all;
        for (;;) {
            auto piece = co_await c->read_some(bp::Stream::Stderr, 64 * 1024);
            if (!piece || piece->empty()) break;
            all += *piece;
        }
        co_return all;
    };
    auto err_op = read_err(child);
    auto err_task = rt::spawn(ex, std::move(err_op));
    const auto grace = grace_;
    auto stopper = [](std::shared_ptr<bp::Child> c, rt::CancellationToken token,
                      std::chrono::milliseconds g)
        -> boost::asio::awaitable<tl::expected<bp::ExitStatus, bp::Error>> {
        auto op = c->wait_or_stop(std::move(token), SIGINT, g);
        auto st = co_await std::move(op);
        co_return st;
    };
    auto stop_op = stopper(child, cancel, grace);
    auto wait_task = rt::spawn(ex, std::move(stop_op));

    // Standard output, whole lines; after a line that is not UTF-8 the rest is drained.
    co_await child->for_each_utf8_line(bp::Stream::Stdout,
                                       [&](std::string_view line) { on_line(std::string(line)); });
    auto err_joined = co_await err_task.join();
    auto status = co_await wait_task.join();
    ended_by_stop = cancel.is_cancelled() || !status || !*status || status->value().signal;

    RunOutcome out;
    std::string err_text = err_joined ? std::move(*err_joined) : std::string();
    if (!rmm_base::text::is_utf8(err_text)) err_text.clear();
    out.stderr_tail = last_lines(err_text);
    out.stderr_text = std::move(err_text);
    if (status && *status && status->value().code)
        out.exit_code = *status->value().code;
    else
        out.exit_code = -1;
    co_return out;
}

}  // namespace rmm_restic::process
