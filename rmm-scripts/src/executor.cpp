#include "rmm_scripts/executor.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <limits>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <nlohmann/json.hpp>
#include <rmm_base/io_error.hpp>
#include <rmm_base/json.hpp>
#include <rmm_base/log.hpp>
#include <rmm_base/rt.hpp>
#include <rmm_base/rt/blocking_job.hpp>
#include <rmm_base/rt/select.hpp>
#include <rmm_base/sandbox/cgroup.hpp>
#include <rmm_base/sandbox/policy.hpp>
#include <rmm_base/sandbox/spawn.hpp>

#include "rmm_scripts/transcript.hpp"

namespace rmm_scripts::executor {

namespace asio = boost::asio;
namespace rt = rmm_base::rt;
namespace log = rmm_base::log;
using progress::Stage;
using rmm_base::sandbox::types::ExecSpec;
using transcript::Stream;
using types::ScriptResult;

namespace {

// True or false, each with probability one half.
bool coin_flip() {
    thread_local std::mt19937 rng{std::random_device{}()};
    return std::bernoulli_distribution(0.5)(rng);
}

// A sandbox step's failure, as the script error the run reports.
RmmError sandbox_failure(const rmm_base::sandbox::Error& e) {
    return RmmError::script_error(e.to_string());
}

constexpr std::string_view kTarget = "rmm_scripts::executor";
constexpr std::size_t kReadBuffer = 8192;
constexpr std::size_t kMaxLine = 64 * 1024;

// What reaches the run's main loop.
struct Event {
    enum class Kind { Chunk, ReaderDone, Exited, Deadline };
    Kind kind = Kind::Chunk;
    Stream stream = Stream::Stdout;
    std::string bytes;
};
using Events = rt::Channel<Event>;

// The child's end, shared by the waiter and the run.
struct ChildState {
    std::mutex mu;
    bool reaped = false;
    int exit_code = -1;
};

int exit_code_of(const siginfo_t& info) {
    return info.si_code == CLD_EXITED ? info.si_status : -1;
}

// Waits for the child to end (its pidfd turns readable), reaps it and reports Exited.
asio::awaitable<void> wait_child(int pidfd_dup, std::shared_ptr<ChildState> state, Events events) {
    auto ex = co_await asio::this_coro::executor;
    asio::posix::stream_descriptor sd(ex, pidfd_dup);
    boost::system::error_code ec;
    co_await sd.async_wait(asio::posix::stream_descriptor::wait_read,
                           asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    siginfo_t info{};
    int rc;
    do {
        rc = ::waitid(P_PIDFD, static_cast<id_t>(sd.native_handle()), &info, WEXITED | WNOHANG);
    } while (rc < 0 && errno == EINTR);
    {
        std::lock_guard lk(state->mu);
        state->reaped = true;
        if (rc == 0 && info.si_pid != 0) state->exit_code = exit_code_of(info);
    }
    Event e;
    e.kind = Event::Kind::Exited;
    (void)events.try_send(std::move(e));
}

// Splits output into chunks of one line each (line feed kept, a CR before it dropped,
// lines longer than 64 KiB cut into pieces), decoded later by the transcript.
class LineSplitter {
  public:
    LineSplitter(Stream s, Events events) : stream_(s), events_(std::move(events)) {}
    void feed(const char* data, std::size_t n) {
        pending_.append(data, n);
        std::size_t start = 0;
        for (;;) {
            const auto nl = pending_.find('\n', start);
            if (nl == std::string::npos) break;
            std::size_t end = nl;
            if (end > start && pending_[end - 1] == '\r') --end;
            emit(std::string_view(pending_).substr(start, end - start));
            start = nl + 1;
        }
        pending_.erase(0, start);
        while (pending_.size() >= kMaxLine) {
            emit(std::string_view(pending_).substr(0, kMaxLine));
            pending_.erase(0, kMaxLine);
        }
    }
    void finish() {
        if (!pending_.empty()) {
            std::string_view last(pending_);
            if (last.back() == '\r') last.remove_suffix(1);
            emit(last);
        }
        pending_.clear();
    }

  private:
    void emit(std::string_view line) {
        Event e;
        e.stream = stream_;
        e.bytes.reserve(line.size() + 1);
        e.bytes.append(line);
        e.bytes.push_back('\n');
        (void)events_.try_send(std::move(e));
    }
    Stream stream_;
    Events events_;
    std::string pending_;
};

// Cancels a reader's pending read from the reader's own strand once `stop` is cancelled.
asio::awaitable<void> stop_watcher(rt::CancellationToken stop, asio::any_io_executor reader_ex,
                                   std::shared_ptr<asio::posix::stream_descriptor> sd) {
    co_await stop.cancelled();
    asio::post(reader_ex, [sd] {
        if (sd->is_open()) sd->cancel();
    });
}

// Reads one output stream until end of input or the stop signal; on stop it first empties
// what is already in the pipe.
asio::awaitable<void> read_stream(int fd, Stream stream, Events events,
                                  rt::CancellationToken stop) {
    auto ex = co_await asio::this_coro::executor;
    auto sd = std::make_shared<asio::posix::stream_descriptor>(ex, fd);
    boost::system::error_code ec;
    sd->non_blocking(true, ec);
    LineSplitter splitter(stream, events);
    auto watcher = rt::spawn(ex, stop_watcher(stop, ex, sd));
    std::array<char, kReadBuffer> buf{};
    for (;;) {
        if (stop.is_cancelled()) break;
        ec.clear();
        const std::size_t n = co_await sd->async_read_some(
            asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
        if (n > 0) splitter.feed(buf.data(), n);
        if (ec == asio::error::operation_aborted) break;
        if (ec) {
            splitter.finish();
            goto done;
        }
    }
    // Stopped: take what is already in the pipe, then end.
    for (;;) {
        const ssize_t n = ::read(sd->native_handle(), buf.data(), buf.size());
        if (n > 0) {
            splitter.feed(buf.data(), static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        break;
    }
    splitter.finish();
done:
    sd->close(ec);
    watcher.abort();
    Event e;
    e.kind = Event::Kind::ReaderDone;
    e.stream = stream;
    (void)events.try_send(std::move(e));
}

asio::awaitable<void> deadline_after(std::chrono::seconds d, Events events) {
    co_await rt::sleep(d);
    Event e;
    e.kind = Event::Kind::Deadline;
    (void)events.try_send(std::move(e));
}

// Everything a run started besides itself; ends it all when the run is dropped early.
struct RunGuard {
    rt::CancellationToken readers_stop;
    rt::CancellationToken heartbeat_stop;
    rt::TaskHandle<void> heartbeat, out_reader, err_reader, waiter, deadline;
    rmm_base::sandbox::spawn::Fd pidfd;
    std::shared_ptr<ChildState> child;

    ~RunGuard() {
        readers_stop.cancel();
        heartbeat_stop.cancel();
        heartbeat.abort();
        out_reader.abort();
        err_reader.abort();
        waiter.abort();
        deadline.abort();
        bool reaped = true;
        if (child) {
            std::lock_guard lk(child->mu);
            reaped = child->reaped;
        }
        if (!reaped && pidfd) {
            // Killed and reaped off the runtime; the scope has been or is being killed too.
            const int fd = pidfd.release();
            auto reap = [fd] {
                ::syscall(SYS_pidfd_send_signal, fd, SIGKILL, nullptr, 0);
                siginfo_t info{};
                while (::waitid(P_PIDFD, static_cast<id_t>(fd), &info, WEXITED) < 0 &&
                       errno == EINTR) {
                }
                ::close(fd);
            };
            asio::post(rt::blocking_executor(), std::move(reap));
        }
    }
};

// Until a cgroup2 group reports no process (cgroup.events "populated 0") or `limit` passes;
// nothing to wait for in a directory that is not a kernel group.
asio::awaitable<void> wait_group_empty(std::filesystem::path dir, std::chrono::milliseconds limit,
                                       const rmm_agent_api::TimeSource* time) {
    if (!rmm_base::sandbox::cgroup::is_cgroup2_dir(dir)) co_return;
    const auto end = time->monotonic() + limit;
    for (;;) {
        std::ifstream in(dir / "cgroup.events");
        std::string line;
        bool populated = true;
        while (std::getline(in, line)) {
            if (line == "populated 0") populated = false;
        }
        if (!populated || time->monotonic() >= end) co_return;
        co_await rt::sleep(std::chrono::milliseconds(5));
    }
}

std::uint64_t ms_since(rt::Clock::time_point t, const rmm_agent_api::TimeSource& time) {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(time.monotonic() - t).count());
}

asio::awaitable<tl::expected<ScriptResult, RmmError>> run_one(ExecutorConfig cfg,
                                                              rt::Semaphore semaphore,
                                                              ExecSpec spec) {
    using R = tl::expected<ScriptResult, RmmError>;
    auto ex = co_await asio::this_coro::executor;
    auto acquire = semaphore.acquire();
    rt::Semaphore::Permit permit = co_await std::move(acquire);
    const std::string id = spec.execution_id;
    progress::Progress progress(id, cfg.progress);
    {
        auto op = progress.emit(Stage::Fetching, 0);
        (void)co_await std::move(op);
    }
    const rmm_base::sandbox::types::ExecutionPolicy& policy = cfg.policy->execution;
    if (auto ok = rmm_base::sandbox::policy::validate(policy, spec); !ok) {
        RmmError refused = sandbox_failure(ok.error());
        log::warn(kTarget, "",
                  {{"event", "script.policy.reject"},
                   {"execution_id", id},
                   {"error", refused.to_string()}});
        auto op = progress.emit(Stage::Finalizing, 100);
        (void)co_await std::move(op);
        co_return R(tl::unexpected(std::move(refused)));
    }
    {
        auto op = progress.emit(Stage::Starting, 5);
        (void)co_await std::move(op);
    }
    auto scope_made = cfg.make_scope ? cfg.make_scope(cfg.cgroup_root, id, policy.cgroup_limits)
                                     : rmm_base::sandbox::cgroup::Scope::create(
                                           cfg.cgroup_root, id, policy.cgroup_limits)
                                           .map_error(sandbox_failure);
    if (!scope_made) co_return R(tl::unexpected(scope_made.error()));
    std::optional<rmm_base::sandbox::cgroup::Scope> scope(std::move(*scope_made));
    const std::string interpreter =
        rmm_base::sandbox::spawn::resolve_interpreter_path(policy, spec);
    const std::string transcript_path =
        (std::filesystem::path(cfg.transcripts_dir) / (id + ".jsonl")).string();
    auto transcript_made = transcript::Transcript::create(transcript_path, cfg.time);
    if (!transcript_made) co_return R(tl::unexpected(transcript_made.error()));
    transcript::Transcript transcript(std::move(*transcript_made));
    const auto start = cfg.time->monotonic();
    auto launched = rmm_base::sandbox::spawn::spawn(policy, spec, *scope, interpreter);
    if (!launched) co_return R(tl::unexpected(sandbox_failure(launched.error())));

    RunGuard guard;
    guard.child = std::make_shared<ChildState>();
    guard.pidfd = std::move(launched->pidfd);
    {
        auto op = progress.emit(Stage::Running, 10);
        (void)co_await std::move(op);
    }
    guard.heartbeat =
        rt::spawn(ex, progress.run_running_heartbeat(guard.heartbeat_stop, cfg.heartbeat_period));
    Events events(std::numeric_limits<std::size_t>::max());
    guard.out_reader = rt::spawn(
        ex, read_stream(launched->stdout_fd.release(), Stream::Stdout, events, guard.readers_stop));
    guard.err_reader = rt::spawn(
        ex, read_stream(launched->stderr_fd.release(), Stream::Stderr, events, guard.readers_stop));
    const int waiter_fd = ::fcntl(guard.pidfd.get(), F_DUPFD_CLOEXEC, 3);
    if (waiter_fd >= 0) guard.waiter = rt::spawn(ex, wait_child(waiter_fd, guard.child, events));
    guard.deadline = rt::spawn(ex, deadline_after(std::chrono::seconds(spec.timeout_secs), events));

    ScriptResult result;
    result.execution_id = id;
    result.transcript_path = transcript_path;
    int readers_done = 0;
    bool exited = false;
    auto take_chunk = [&](const Event& e, bool log_errors) {
        if (cfg.output_observer) cfg.output_observer(e.bytes);
        if (e.stream == Stream::Stdout) {
            result.stdout_bytes += e.bytes.size();
        } else {
            result.stderr_bytes += e.bytes.size();
        }
        auto appended = transcript.append(e.stream, e.bytes);
        if (!appended && log_errors)
            log::warn(kTarget, "",
                      {{"event", "script.transcript.err"},
                       {"execution_id", id},
                       {"error", appended.error().to_string()}});
    };
    auto child_code = [&] {
        std::lock_guard lk(guard.child->mu);
        return std::make_pair(guard.child->reaped, guard.child->exit_code);
    };
    for (bool running = true; running;) {
        auto recv = events.recv();
        std::optional<Event> ev = co_await std::move(recv);
        if (!ev) break;
        switch (ev->kind) {
            case Event::Kind::Chunk:
                take_chunk(*ev, true);
                break;
            case Event::Kind::ReaderDone:
                if (++readers_done == 2) running = false;
                break;
            case Event::Kind::Exited:
                exited = true;
                result.exit_code = child_code().second;
                running = false;
                break;
            case Event::Kind::Deadline:
                result.timed_out = true;
                (void)scope->kill_all();
                running = false;
                break;
        }
    }
    log::info(kTarget, "",
              {{"event", "script.exec.main_loop_done"},
               {"execution_id", id},
               {"timed_out", result.timed_out},
               {"exit_code", result.exit_code},
               {"stdout_bytes", result.stdout_bytes},
               {"stderr_bytes", result.stderr_bytes}});

    // Clean-up, each step bounded.
    const auto cleanup_start = cfg.time->monotonic();
    guard.readers_stop.cancel();
    {
        auto a = guard.out_reader.join_for(std::chrono::seconds(1));
        (void)co_await std::move(a);
        auto b = guard.err_reader.join_for(std::chrono::seconds(1));
        (void)co_await std::move(b);
    }
    {
        const auto drain_end = cfg.time->monotonic() + std::chrono::seconds(2);
        while (readers_done < 2) {
            const auto left = drain_end - cfg.time->monotonic();
            if (left <= rt::Clock::duration::zero()) break;
            auto recv = events.recv();
            auto got = co_await rt::timeout(std::move(recv), left);
            if (!got || !*got) break;
            Event& e = **got;
            if (e.kind == Event::Kind::Chunk) take_chunk(e, false);
            if (e.kind == Event::Kind::ReaderDone) ++readers_done;
            if (e.kind == Event::Kind::Exited) exited = true;
        }
    }
    if (result.exit_code == -1) {
        if (!exited && guard.waiter.valid()) {
            auto w = guard.waiter.join_for(std::chrono::seconds(2));
            (void)co_await std::move(w);
        }
        result.exit_code = child_code().second;
    }
    guard.heartbeat_stop.cancel();
    {
        auto h = guard.heartbeat.join_for(std::chrono::seconds(1));
        (void)co_await std::move(h);
    }
    guard.deadline.abort();
    {
        // A killed kernel group empties a moment later; its removal waits for that (bounded).
        (void)scope->kill_all();
        auto op = wait_group_empty(scope->dir(), std::chrono::seconds(1), cfg.time);
        co_await std::move(op);
    }
    scope.reset();
    {
        auto close_op = transcript.close();
        auto closed = co_await rt::timeout(std::move(close_op), std::chrono::seconds(3));
        (void)closed;
    }
    result.duration_ms = ms_since(start, *cfg.time);
    const std::uint64_t cleanup_ms = ms_since(cleanup_start, *cfg.time);
    if (cleanup_ms > 15000) {
        log::warn(kTarget, "",
                  {{"event", "script.exec.cleanup_overran"},
                   {"execution_id", id},
                   {"cleanup_ms", cleanup_ms}});
    } else {
        log::info(kTarget, "",
                  {{"event", "script.exec.cleanup_done"},
                   {"execution_id", id},
                   {"cleanup_ms", cleanup_ms}});
    }
    {
        auto op = progress.emit(Stage::Finalizing, 95);
        (void)co_await std::move(op);
    }
    permit.release();
    co_return R(std::move(result));
}

// What one job's post carries: the result, its error text, and whether the outputs are
// read back from the run's transcript.
struct Outcome {
    ScriptResult result;
    std::optional<std::string> error;
    bool from_transcript = false;
};

}  // namespace

ExecutorConfig ExecutorConfig::with_defaults(
    std::shared_ptr<const rmm_base::sandbox::types::Policy> policy,
    std::shared_ptr<progress::ProgressSink> progress, std::shared_ptr<api::ApiClient> api) {
    ExecutorConfig c;
    c.policy = std::move(policy);
    c.progress = std::move(progress);
    c.api = std::move(api);
    return c;
}

Executor::Executor(ExecutorConfig config)
    : cfg_(std::move(config)), semaphore_(cfg_.max_concurrent == 0 ? 1 : cfg_.max_concurrent) {}

asio::awaitable<tl::expected<ScriptResult, RmmError>> Executor::execute(ExecSpec spec) const {
    return run_one(cfg_, semaphore_, std::move(spec));
}

asio::awaitable<tl::expected<std::string, RmmError>> read_transcript_by_stream(std::string path,
                                                                               std::string stream) {
    using R = tl::expected<std::string, RmmError>;
    auto read = [path, stream]() -> R {
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0) return std::string();
        std::ifstream in(path, std::ios::binary);
        if (!in)
            return tl::unexpected(RmmError::script_error("executor: read transcript: " +
                                                         rmm_base::io_error_text(errno)));
        std::stringstream ss;
        ss << in.rdbuf();
        const std::string text = ss.str();
        std::string out;
        out.reserve(text.size() / 2);
        std::size_t start = 0;
        while (start < text.size()) {
            auto nl = text.find('\n', start);
            if (nl == std::string::npos) nl = text.size();
            std::string_view line(text.data() + start, nl - start);
            if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
            start = nl + 1;
            const auto j = rmm_base::json::parse_bounded(line).value_or(nlohmann::json());
            if (!j.is_object()) continue;
            const auto s = j.find("stream");
            const auto d = j.find("data");
            if (s == j.end() || d == j.end() || !s->is_string() || !d->is_string()) continue;
            if (s->get_ref<const std::string&>() != stream) continue;
            out += d->get_ref<const std::string&>();
        }
        return out;
    };
    auto op = rt::run_blocking_job(std::move(read));
    auto done = co_await std::move(op);
    if (!done)
        co_return R(tl::unexpected(
            RmmError::script_error("executor: read transcript: background task failed")));
    co_return std::move(*done);
}

namespace {

ScriptResult made_up(const std::string& id, std::uint64_t duration_ms, bool timed_out) {
    ScriptResult r;
    r.execution_id = id;
    r.exit_code = -1;
    r.duration_ms = duration_ms;
    r.timed_out = timed_out;
    return r;
}

}  // namespace

asio::awaitable<tl::expected<std::vector<ScriptResult>, RmmError>> Executor::poll_once(
    std::string agent_id) const {
    using R = tl::expected<std::vector<ScriptResult>, RmmError>;
    auto ex = co_await asio::this_coro::executor;
    const Executor self = *this;
    auto fetch = self.cfg_.api->fetch_pending(agent_id);
    auto fetched = co_await std::move(fetch);
    if (!fetched) co_return R(tl::unexpected(fetched.error()));
    std::vector<ScriptResult> completed;

    // Posts one job's result: its one post attempt.
    auto post = [&self, &agent_id](Outcome o) -> asio::awaitable<tl::expected<void, RmmError>> {
        std::string out, err;
        if (o.from_transcript) {
            auto a = read_transcript_by_stream(o.result.transcript_path, "stdout");
            auto got_out = co_await std::move(a);
            if (got_out) out = std::move(*got_out);
            auto b = read_transcript_by_stream(o.result.transcript_path, "stderr");
            auto got_err = co_await std::move(b);
            if (got_err) err = std::move(*got_err);
        }
        auto op =
            self.cfg_.api->post_result(agent_id, o.result, std::move(out), std::move(err), o.error);
        auto sent = co_await std::move(op);
        co_return sent;
    };

    for (auto& job : *fetched) {
        const std::string id = job.id.value_or("");
        if (!job.spec) {
            log::warn(kTarget, "",
                      {{"event", "script.job.invalid"},
                       {"execution_id", id},
                       {"error", job.error ? job.error->to_string() : std::string()}});
            if (!job.id) continue;
            auto op = post(Outcome{
                made_up(id, 0, false),
                job.error ? std::make_optional(job.error->to_string()) : std::nullopt, false});
            (void)co_await std::move(op);
            continue;
        }
        ExecSpec spec = std::move(*job.spec);
        const std::chrono::seconds cap =
            std::chrono::seconds(spec.timeout_secs) + self.cfg_.outer_cap_margin;
        auto task = rt::spawn(ex, self.execute(std::move(spec)));
        auto wait = task.join_for(cap);
        const bool finished = co_await std::move(wait);
        Outcome outcome;
        if (!finished) {
            task.abort();
            log::error(kTarget,
                       "execute() exceeded outer cap \u2014 aborting sub-task; poll loop resumes",
                       {{"event", "script.execute.outer_cap_hit"},
                        {"execution_id", id},
                        {"cap_secs", static_cast<std::uint64_t>(cap.count())}});
            outcome = Outcome{
                made_up(id, static_cast<std::uint64_t>(cap.count()) * 1000, true),
                std::string(
                    "agent: execute() outer cap exceeded \u2014 see journalctl for details"),
                false};
        } else {
            auto join = task.join();
            auto joined = co_await std::move(join);
            if (!joined) {
                log::error(kTarget,
                           "spawned execute() task panicked or was cancelled before timeout",
                           {{"event", "script.execute.join_err"},
                            {"execution_id", id},
                            {"error", joined.error().to_string()}});
                outcome =
                    Outcome{made_up(id, 0, false),
                            "agent: execute task aborted: " + joined.error().to_string(), false};
            } else if (!*joined) {
                log::warn(kTarget, "",
                          {{"event", "script.execute.err"},
                           {"execution_id", id},
                           {"error", joined->error().to_string()}});
                outcome = Outcome{made_up(id, 0, false), joined->error().to_string(), false};
            } else {
                completed.push_back(**joined);
                outcome = Outcome{**joined, std::nullopt, true};
            }
        }
        const bool ran = outcome.from_transcript;
        auto op = post(std::move(outcome));
        auto sent = co_await std::move(op);
        if (!sent && ran)
            log::warn(kTarget, "",
                      {{"event", "script.post_result.err"},
                       {"execution_id", id},
                       {"error", sent.error().to_string()}});
    }
    co_return R(std::move(completed));
}

asio::awaitable<void> Executor::run_poll_loop(Executor self, std::string agent_id,
                                              rt::CancellationToken cancel, rt::Notify nudge) {
    auto ex = co_await asio::this_coro::executor;
    rt::Interval interval(ex, *self.cfg_.time, self.cfg_.poll_period, rt::MissedTickBehavior::Skip);
    auto poll = [&self, &agent_id]() -> asio::awaitable<void> {
        auto op = self.poll_once(agent_id);
        auto r = co_await std::move(op);
        if (!r)
            log::warn(kTarget, "",
                      {{"event", "script.poll.err"}, {"error", r.error().to_string()}});
    };
    // A tick taken from the timer and not served yet: a nudge ready with it was chosen first.
    // The timer has moved on meanwhile; a tick of it that falls due before the held one is
    // served is the same pending tick (a poll that outlasts the period leaves one tick).
    bool tick_held = false;
    for (;;) {
        // Each branch records what it took, so a tick or a wake-up that completes while
        // another branch wins is not lost.
        bool ticked = tick_held;
        bool nudged = false;
        auto on_tick = [&interval, &ticked]() -> asio::awaitable<void> {
            if (ticked) co_return;
            (void)co_await interval.tick();
            ticked = true;
        };
        auto on_nudge = [&nudge, &nudged]() -> asio::awaitable<void> {
            nudged = co_await nudge.notified_unless_aborted();
        };
        auto tick_branch = on_tick();
        auto nudge_branch = on_nudge();
        (void)co_await rt::first_of(rt::wait_cancelled(cancel), std::move(tick_branch),
                                    std::move(nudge_branch));
        if (cancel.is_cancelled()) {
            if (nudged) nudge.notify_one();
            log::info(kTarget, "poll loop cancelled", {{"event", "script.poll.stop"}});
            co_return;
        }
        // A tick and a nudge ready together: one, chosen at random, is served now; the
        // other stays pending for the next wait. A stored wake-up wins the race against a
        // tick that is due (the tick waits for its timer), so the timer is asked as well.
        const bool tick_ready = ticked || (nudged && interval.due());
        const bool serve_nudge = nudged && (!tick_ready || coin_flip());
        if (serve_nudge) {
            tick_held = ticked;
            log::info(kTarget, "immediate poll (NATS cmd_poll_scripts)",
                      {{"event", "script.poll.nudge"}});
        } else {
            if (nudged) nudge.notify_one();
            if (!ticked || (tick_held && interval.due())) {
                // Due: completes at once. For a held tick, taking the timer's tick that fell
                // due meanwhile moves the schedule on from now, as a tick left in the timer
                // would have: the next one falls on the first grid instant after this poll
                // begins.
                auto tick = interval.tick();
                (void)co_await std::move(tick);
            }
            tick_held = false;
        }
        auto op = poll();
        co_await std::move(op);
    }
}

}  // namespace rmm_scripts::executor
