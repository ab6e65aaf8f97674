// The session object, its open sequence and its three loops (output, input, end).
#include "rmm_pty/session.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <ctime>
#include <fstream>
#include <sstream>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <rmm_base/io_error.hpp>
#include <rmm_base/log.hpp>
#include <rmm_base/rt.hpp>
#include <rmm_base/rt/blocking_job.hpp>
#include <rmm_base/rt/select.hpp>
#include <rmm_base/text.hpp>

namespace rmm_pty::session {
namespace {

namespace asio = boost::asio;
namespace rt = rmm_base::rt;
namespace log = rmm_base::log;
constexpr std::string_view kTarget = "rmm_pty::session";
constexpr std::size_t kReadSize = 4096;

// "%Y-%m-%dT%H:%M:%S%.3fZ" of a UTC wall-clock time.
std::string utc_millis(std::chrono::system_clock::time_point tp) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(tp.time_since_epoch());
    std::int64_t secs = ms.count() / 1000;
    std::int64_t frac = ms.count() % 1000;
    if (frac < 0) {
        frac += 1000;
        secs -= 1;
    }
    const std::time_t t = static_cast<std::time_t>(secs);
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    char buf[64];
    const std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
    char out[80];
    std::snprintf(out, sizeof out, "%.*s.%03dZ", static_cast<int>(n), buf, static_cast<int>(frac));
    return out;
}

rt::Executor loop_executor(const rt::Executor& fallback) {
    if (auto* runtime = rt::Runtime::current()) return runtime->executor();
    return fallback;
}

struct ReadResult {
    boost::system::error_code ec;
    std::size_t n = 0;
};

asio::awaitable<void> read_once(Reader& reader, std::shared_ptr<std::array<char, kReadSize>> buf,
                                std::shared_ptr<ReadResult> out) {
    auto [ec, n] =
        co_await reader.async_read_some(asio::buffer(*buf), asio::as_tuple(asio::use_awaitable));
    out->ec = ec;
    out->n = n;
}

// The account database entry of `user`.
tl::expected<Account, RmmError> lookup_account(const std::string& user) {
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
    struct passwd pw {};
    struct passwd* found = nullptr;
    int rc;
    while ((rc = ::getpwnam_r(user.c_str(), &pw, buf.data(), buf.size(), &found)) == ERANGE)
        buf.resize(buf.size() * 2);
    if (rc != 0)
        return tl::unexpected(RmmError::pty_error("pty: getpwnam: " + rmm_base::io_error_text(rc)));
    if (found == nullptr)
        return tl::unexpected(RmmError::pty_error("pty: target_user " + user + " not found"));
    return Account{pw.pw_name, pw.pw_uid, pw.pw_gid, pw.pw_dir ? pw.pw_dir : ""};
}

struct PtyPair {
    rmm_base::UniqueFd master;
    rmm_base::UniqueFd slave;
};

tl::expected<PtyPair, RmmError> open_pty(std::uint16_t cols, std::uint16_t rows) {
    auto fail = [](int err) {
        return tl::unexpected(RmmError::pty_error("pty: openpty: " + rmm_base::io_error_text(err)));
    };
    PtyPair p;
    p.master.reset(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!p.master) return fail(errno);
    if (::grantpt(p.master.get()) != 0 || ::unlockpt(p.master.get()) != 0) return fail(errno);
    char name[128];
    if (const int rc = ::ptsname_r(p.master.get(), name, sizeof name); rc != 0) return fail(rc);
    p.slave.reset(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!p.slave) return fail(errno);
    struct winsize ws {};
    ws.ws_col = cols;
    ws.ws_row = rows;
    if (::ioctl(p.master.get(), TIOCSWINSZ, &ws) != 0) return fail(errno);
    return p;
}

// A non-blocking copy of the master for one loop.
tl::expected<Reader, int> clone_master(const rt::Executor& ex, int master) {
    const int fd = ::fcntl(master, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return tl::unexpected(errno);
    Reader d(ex, fd);
    boost::system::error_code ec;
    d.non_blocking(true, ec);
    if (ec) return tl::unexpected(ec.value());
    return d;
}

}  // namespace

// --- SessionInner ---------------------------------------------------------------------------

SessionInner::SessionInner(types::SessionId id_, std::filesystem::path recording_path_,
                           rmm_base::sandbox::cgroup::Scope scope_, Clock::time_point created_at_,
                           rmm_base::UniqueFd master_, cast::CastRecorder recorder_,
                           input_limiter::TokenBucket limiter_, std::size_t max_pending_input_)
    : id(std::move(id_)),
      recording_path(std::move(recording_path_)),
      scope(std::move(scope_)),
      created_at(created_at_),
      input_queue(65536),
      max_pending_input(max_pending_input_),
      master(std::move(master_)),
      recorder(std::move(recorder_)),
      input_limiter(std::move(limiter_)) {}

SessionInner::~SessionInner() = default;

double SessionInner::event_time() const {
    return std::chrono::duration<double>(time->monotonic() - created_at).count();
}

void SessionInner::set_write_error(std::string text) {
    std::lock_guard lk(write_error_mu);
    if (!write_error_text) write_error_text = std::move(text);
}

std::optional<std::string> SessionInner::write_error() const {
    std::lock_guard lk(write_error_mu);
    return write_error_text;
}

std::uint64_t SessionInner::elapsed_ms() const {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(time->monotonic() - created_at)
            .count());
}

// --- open -----------------------------------------------------------------------------------

asio::awaitable<tl::expected<Session, RmmError>> Session::open(types::SessionSpec spec,
                                                               SessionContext ctx) {
    using Result = tl::expected<Session, RmmError>;
    const auto& policy = *ctx.policy;
    if (auto ok = validate_terminal_policy(policy, spec); !ok)
        co_return Result(tl::unexpect, ok.error());
    auto shell = resolve_shell_path(spec, policy);
    if (!shell) co_return Result(tl::unexpect, shell.error());

    const std::string& id = spec.session_id.str();
    std::filesystem::path recording_path = ctx.transcripts_root / "terminals" / (id + ".cast");
    auto header =
        types::CastHeader::make(spec.cols, spec.rows, *ctx.time).with_env("xterm-256color");
    auto create_op =
        cast::CastRecorder::create(recording_path, std::move(header), ctx.limits.recording_cap);
    auto recorder = co_await std::move(create_op);
    if (!recorder) co_return Result(tl::unexpect, recorder.error());

    auto scope = rmm_base::sandbox::cgroup::Scope::create(
        ctx.cgroup_root / "veltrane-terminals.slice", "terminal-" + id, policy.cgroup_limits);
    if (!scope) co_return Result(tl::unexpect, RmmError::script_error(scope.error().to_string()));

    auto pty = open_pty(spec.cols, spec.rows);
    if (!pty) co_return Result(tl::unexpect, pty.error());

    auto account = lookup_account(spec.user);
    if (!account) co_return Result(tl::unexpect, account.error());

    const std::string home = rmm_base::text::to_utf8_lossy(account->home);
    auto env = build_terminal_env(policy, spec, home, *shell);
    auto child = spawn_with_setuid(pty->slave.get(), *shell, env, account->home, *account, *scope,
                                   ctx.selinux);
    pty->slave.reset();
    if (!child) co_return Result(tl::unexpect, child.error());

    auto here = co_await asio::this_coro::executor;
    const rt::Executor ex = loop_executor(here);
    auto reader = clone_master(ex, pty->master.get());
    if (!reader)
        co_return Result(
            tl::unexpect,
            RmmError::pty_error("pty: clone reader: " + rmm_base::io_error_text(reader.error())));
    auto writer = clone_master(ex, pty->master.get());
    if (!writer)
        co_return Result(
            tl::unexpect,
            RmmError::pty_error("pty: take writer: " + rmm_base::io_error_text(writer.error())));
    // Input is written to the master without waiting (what does not fit goes to the writer).
    if (const int fl = ::fcntl(pty->master.get(), F_GETFL);
        fl < 0 || ::fcntl(pty->master.get(), F_SETFL, fl | O_NONBLOCK) != 0)
        co_return Result(tl::unexpect, RmmError::pty_error("pty: take writer: " +
                                                           rmm_base::io_error_text(errno)));

    const Clock::time_point created_at = ctx.time->monotonic();
    auto inner = std::make_shared<SessionInner>(
        spec.session_id, recording_path, std::move(*scope), created_at, std::move(pty->master),
        std::move(*recorder),
        input_limiter::TokenBucket(ctx.limits.input_rate, ctx.limits.input_burst, ctx.time),
        ctx.limits.max_pending_input);
    inner->time = ctx.time;
    inner->shell_pid.store(child->pid());

    rt::spawn(ex, reader_loop(inner, std::move(*reader), ctx.sink, inner->closed));
    rt::spawn(
        ex, waiter_loop(created_at, std::move(*child), inner, ctx.sink, inner->closed, ctx.limits));
    rt::spawn(ex, writer_loop(inner, std::move(*writer)));
    co_return Session(std::move(inner));
}

// --- input and resize -----------------------------------------------------------------------

asio::awaitable<tl::expected<InputOutcome, RmmError>> Session::write_input(std::string bytes) {
    using Result = tl::expected<InputOutcome, RmmError>;
    auto& in = *inner_;
    if (bytes.empty()) co_return InputOutcome::Empty;
    if (auto failed = in.write_error())
        co_return Result(tl::unexpect, RmmError::pty_error(*failed));
    const std::size_t n = bytes.size();
    bool admitted = false;
    {
        auto permit = co_await in.limiter_lock.acquire();
        admitted = in.input_limiter.try_consume(n);
    }
    if (!admitted) {
        log::warn(kTarget, "",
                  {{"event", "pty.input.rate_limited"}, {"session_id", in.id.str()}, {"bytes", n}});
        co_return InputOutcome::RateLimited;
    }
    // Input typed while the terminal does not echo (a password prompt) is not recorded.
    bool echo = true;
    {
        auto permit = co_await in.master_lock.acquire();
        struct termios tio {};
        if (::tcgetattr(in.master.get(), &tio) == 0) echo = (tio.c_lflag & ECHO) != 0;
    }
    std::string recorded = echo ? bytes : std::string();
    {
        auto permit = co_await in.input_lock.acquire();
        const std::size_t pending = in.pending_input.load();
        if (pending + n > in.max_pending_input) {
            log::warn(kTarget, "",
                      {{"event", "pty.input.backlog_full"},
                       {"session_id", in.id.str()},
                       {"bytes", n},
                       {"pending", pending}});
            co_return InputOutcome::Backlogged;
        }
        // Nothing waits before this input: what the terminal takes now is written now (the
        // master is non-blocking), so a failing terminal answers this very input.
        std::size_t written = 0;
        if (pending == 0) {
            while (written < n) {
                const ssize_t w = ::write(in.master.get(), bytes.data() + written, n - written);
                if (w > 0) {
                    written += static_cast<std::size_t>(w);
                    continue;
                }
                if (w < 0 && errno == EINTR) continue;
                if (w < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
                    const std::string text = "pty: write_input: " + rmm_base::io_error_text(errno);
                    in.set_write_error(text);
                    co_return Result(tl::unexpect, RmmError::pty_error(text));
                }
                break;
            }
        }
        if (written < n) {
            std::string rest = written == 0 ? std::move(bytes) : bytes.substr(written);
            const std::size_t left = rest.size();
            in.pending_input.fetch_add(left);
            if (!in.input_queue.try_send(std::move(rest))) {
                in.pending_input.fetch_sub(left);
                co_return Result(tl::unexpect,
                                 RmmError::pty_error("pty: write_input: session is closing"));
            }
        }
    }
    in.last_activity_ms.store(in.elapsed_ms(), std::memory_order_relaxed);
    if (echo) {
        const double t = in.event_time();
        auto permit = co_await in.recorder_lock.acquire();
        (void)in.recorder.append(types::CastEvent::from_bytes(types::CastKind::Input, recorded, t));
    }
    co_return InputOutcome::Queued;
}

asio::awaitable<tl::expected<void, RmmError>> Session::resize(std::uint16_t cols,
                                                              std::uint16_t rows) {
    using Result = tl::expected<void, RmmError>;
    auto& in = *inner_;
    {
        auto permit = co_await in.master_lock.acquire();
        struct winsize ws {};
        ws.ws_col = cols;
        ws.ws_row = rows;
        if (::ioctl(in.master.get(), TIOCSWINSZ, &ws) != 0)
            co_return Result(tl::unexpect,
                             RmmError::pty_error("pty: resize: " + rmm_base::io_error_text(errno)));
    }
    const double t = in.event_time();
    auto permit = co_await in.recorder_lock.acquire();
    (void)in.recorder.append(types::CastEvent::resize(cols, rows, t));
    co_return Result{};
}

asio::awaitable<void> Session::wait_closed() const {
    co_await inner_->closed.cancelled();
}

// --- loops ------------------------------------------------------------------------------------

asio::awaitable<void> reader_loop(std::shared_ptr<SessionInner> inner, Reader reader,
                                  std::shared_ptr<OutputSink> sink, rt::CancellationToken token) {
    std::uint64_t seq = 0;
    auto buf = std::make_shared<std::array<char, kReadSize>>();
    for (;;) {
        if (token.is_cancelled()) break;
        auto result = std::make_shared<ReadResult>();
        // Output already waiting in the terminal is taken at once (the master is
        // non-blocking); only an empty terminal is awaited, raced against the token. The race
        // costs several task switches, which is most of a chunk's time under steady output.
        result->n = reader.read_some(asio::buffer(*buf), result->ec);
        if (result->ec == asio::error::would_block || result->ec == asio::error::try_again) {
            result->ec.clear();
            result->n = 0;
            auto cancelled = rt::wait_cancelled(token);
            auto read = read_once(reader, buf, result);
            co_await rt::first_of(std::move(cancelled), std::move(read));
            if (token.is_cancelled()) break;
        }
        // EIO: every slave descriptor is closed (end of output).
        if (result->ec || result->n == 0) break;
        ++seq;
        inner->last_activity_ms.store(inner->elapsed_ms(), std::memory_order_relaxed);
        const std::string_view bytes(buf->data(), result->n);
        auto send = sink->send_output(inner->id, seq, bytes);
        (void)co_await std::move(send);
        const double t = inner->event_time();
        auto permit = co_await inner->recorder_lock.acquire();
        (void)inner->recorder.append(
            types::CastEvent::from_bytes(types::CastKind::Output, bytes, t));
    }
    inner->reader_done.cancel();
}

asio::awaitable<void> writer_loop(std::shared_ptr<SessionInner> inner, Reader writer) {
    for (;;) {
        auto next = inner->input_queue.recv();
        std::optional<std::string> item = co_await std::move(next);
        if (!item) break;
        const std::size_t n = item->size();
        auto [ec, written] = co_await asio::async_write(writer, asio::buffer(*item),
                                                        asio::as_tuple(asio::use_awaitable));
        (void)written;
        if (ec) {
            // The next input of the session is answered with this failure.
            const std::string text = "pty: write_input: " + rmm_base::io_error_text(ec.value());
            inner->set_write_error(text);
            inner->pending_input.fetch_sub(n);
            log::warn(kTarget, "",
                      {{"event", "pty.input.write_err"},
                       {"session_id", inner->id.str()},
                       {"error", RmmError::pty_error(text).to_string()}});
            break;
        }
        inner->pending_input.fetch_sub(n);
    }
    // Whatever is still queued is dropped.
    while (auto left = inner->input_queue.try_recv()) inner->pending_input.fetch_sub(left->size());
}

asio::awaitable<void> waiter_loop(Clock::time_point created_at, PtyChild child,
                                  std::shared_ptr<SessionInner> inner,
                                  std::shared_ptr<OutputSink> sink, rt::CancellationToken token,
                                  SessionLimits limits) {
    const std::string id = inner->id.str();
    bool ended_by_itself = false;
    for (;;) {
        auto tick = rt::sleep_or_cancelled(limits.tick, token);
        const bool cancelled = co_await std::move(tick);
        if (cancelled) {
            child.kill();
            break;
        }
        const auto alive = inner->time->monotonic() - created_at;
        const auto alive_ms = static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(alive).count());
        if (alive >= limits.absolute) {
            log::warn(kTarget, "",
                      {{"event", "pty.waiter.absolute_timeout"},
                       {"session_id", id},
                       {"alive_secs", static_cast<std::uint64_t>(alive_ms / 1000)}});
            child.kill();
            break;
        }
        const std::uint64_t last = inner->last_activity_ms.load(std::memory_order_relaxed);
        if (last <= alive_ms) {
            const std::uint64_t idle_ms = alive_ms - last;
            if (std::chrono::milliseconds(idle_ms) >= limits.idle) {
                log::warn(kTarget, "",
                          {{"event", "pty.waiter.idle_timeout"},
                           {"session_id", id},
                           {"idle_secs", idle_ms / 1000}});
                child.kill();
                break;
            }
        }
        auto polled = child.try_wait();
        if (!polled) {
            log::warn(kTarget, "",
                      {{"event", "pty.waiter.try_wait_err"},
                       {"session_id", id},
                       {"error", rmm_base::io_error_text(polled.error().value())}});
            break;
        }
        if (*polled) {
            ended_by_itself = true;
            break;
        }
    }
    auto wait_op = child.wait();
    auto waited = co_await std::move(wait_op);
    // The duration runs to the moment the end was seen, not to the end of the drain.
    TerminalExitInfo info{id, inner->elapsed_ms(), waited ? *waited : -1};
    if (ended_by_itself) {
        // The last output first: the reader reaches the end of output, or the drain passes.
        auto done = rt::wait_cancelled(inner->reader_done);
        auto drain = rt::sleep_for(limits.drain);
        co_await rt::first_of(std::move(done), std::move(drain));
    }
    auto exit_op = sink->send_exit(std::move(info));
    (void)co_await std::move(exit_op);
    token.cancel();
    inner->input_queue.close();
    if (!waited) co_return;

    const auto end = inner->time->now();
    const auto start = end - std::chrono::milliseconds(inner->elapsed_ms());
    const std::filesystem::path path = inner->recording_path;
    auto read = [path]() -> tl::expected<std::string, std::string> {
        std::ifstream in(path, std::ios::binary);
        if (!in) return tl::unexpected(rmm_base::io_error_text(errno ? errno : ENOENT));
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    };
    auto read_op = rt::run_blocking_job(read);
    auto content = co_await std::move(read_op);
    if (!content || !*content) {
        log::warn(kTarget, "",
                  {{"event", "pty.cast.read_err"},
                   {"session_id", id},
                   {"path", path.string()},
                   {"error", !content ? std::string("background task failed") : content->error()}});
        co_return;
    }
    const std::uint64_t size = (*content)->size();
    auto upload = sink->send_cast_upload(inner->id, "bash", utc_millis(start), utc_millis(end),
                                         std::move(**content));
    auto uploaded = co_await std::move(upload);
    if (uploaded) {
        log::info(kTarget, "",
                  {{"event", "pty.cast.uploaded"}, {"session_id", id}, {"size", size}});
    } else {
        log::warn(kTarget, "",
                  {{"event", "pty.cast.upload_err"},
                   {"session_id", id},
                   {"error", uploaded.error().to_string()}});
    }
}

}  // namespace rmm_pty::session
