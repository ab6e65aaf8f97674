#include "rmm_synthetic/executor.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <re2/re2.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <rmm_base/fs.hpp>
#include <rmm_base/http.hpp>
#include <rmm_base/io_error.hpp>
#include <rmm_base/rt/blocking_job.hpp>
#include <rmm_base/rt/select.hpp>
#include <rmm_base/rt/task.hpp>
#include <rmm_base/text.hpp>

#include "rmm_synthetic/ssrf.hpp"

namespace rmm_synthetic::executor {

namespace asio = boost::asio;
namespace nc = rmm_common::netclass;
namespace http = rmm_base::http;
namespace text = rmm_base::text;
using types::CheckStatus;

ProbeOutcome ProbeOutcome::fail(std::string_view detail) {
    ProbeOutcome o;
    o.status = CheckStatus::Fail;
    o.detail = types::truncate_chars(detail, 200);
    return o;
}

ProbeOutcome ProbeOutcome::error(std::string_view detail) {
    ProbeOutcome o;
    o.status = CheckStatus::Error;
    o.detail = types::truncate_chars(detail, 200);
    return o;
}

std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point start,
                         const rmm_agent_api::TimeSource& time) {
    const auto d = time.monotonic() - start;
    if (d.count() < 0) return 0;
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

namespace {

ProbeOutcome ok_with_latency(std::optional<std::uint64_t> latency) {
    ProbeOutcome o;
    o.latency_ms = latency;
    return o;
}

asio::ip::address to_asio(const nc::IpAddr& a) {
    if (a.is_v4()) return asio::ip::address_v4(a.v4_octets());
    return asio::ip::address_v6(a.v6_octets());
}

// `job` on the blocking pool, waited for at most `limit`; nothing when it failed or is still
// running then (it then finishes alone and its result is dropped).
template <class F, class R = std::invoke_result_t<F&>>
asio::awaitable<std::optional<R>> blocking_within(F job, std::chrono::milliseconds limit) {
    auto ex = co_await asio::this_coro::executor;
    auto task = rmm_base::rt::run_blocking_job(std::move(job));
    auto handle = rmm_base::rt::spawn(ex, std::move(task));
    auto waited = handle.join_for(limit);
    const bool finished = co_await std::move(waited);
    if (!finished) co_return std::nullopt;
    auto joined_op = handle.join();
    auto joined = co_await std::move(joined_op);
    if (!joined || !*joined) co_return std::nullopt;
    co_return std::move(**joined);
}

// --- tcp -----------------------------------------------------------------------------------
asio::awaitable<ProbeOutcome> tcp_probe(types::TcpPortCheck check,
                                        const rmm_agent_api::TimeSource* time) {
    auto screened_op = ssrf::resolve_and_screen(check.host, check.port);
    auto screened = co_await std::move(screened_op);
    if (!screened) co_return ProbeOutcome::error("blocked target: " + screened.error());
    const auto start = time->monotonic();

    struct Attempt {
        bool connected = false;
        std::uint64_t latency = 0;
        std::string last_error;
    };
    auto attempt = std::make_shared<Attempt>();
    auto addrs = std::move(*screened);
    auto connect_all = [attempt, addrs, start, time]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        for (const auto& a : addrs) {
            asio::ip::tcp::socket socket(ex);
            asio::ip::tcp::endpoint ep(to_asio(a.addr), a.port);
            auto [ec] = co_await socket.async_connect(ep, asio::as_tuple(asio::use_awaitable));
            if (!ec) {
                attempt->connected = true;
                attempt->latency = elapsed_ms(start, *time);
                boost::system::error_code ignored;
                socket.close(ignored);
                co_return;
            }
            attempt->last_error =
                "connect failed: " + (ec.category() == boost::system::system_category()
                                          ? rmm_base::io_error_text(ec.value())
                                          : ec.message());
        }
    };
    auto connect_branch = connect_all();
    auto limit_branch = rmm_base::rt::sleep_for(std::chrono::milliseconds(check.timeout_ms));
    auto race = rmm_base::rt::first_of(std::move(connect_branch), std::move(limit_branch));
    const std::size_t which = co_await std::move(race);
    if (which == 1 && !attempt->connected)
        co_return ProbeOutcome::fail("timeout after " + std::to_string(check.timeout_ms) + "ms");
    if (attempt->connected) co_return ok_with_latency(attempt->latency);
    co_return ProbeOutcome::fail(attempt->last_error);
}

// --- http ----------------------------------------------------------------------------------
bool status_passes(long status, const std::vector<std::uint16_t>& expected) {
    if (!expected.empty())
        return std::find(expected.begin(), expected.end(), status) != expected.end();
    return status >= 200 && status <= 399;
}

bool usable_location(std::string_view v) {
    return std::all_of(v.begin(), v.end(),
                       [](char c) { return c == '\t' || (c >= 0x20 && c <= 0x7e); });
}

asio::awaitable<ProbeOutcome> http_probe(types::HttpCheck check,
                                         const rmm_agent_api::TimeSource* time) {
    const auto start = time->monotonic();
    const int allowance = check.follow_redirects ? 3 : 0;
    int hops = 0;
    if (auto parsed = http::parse_url_parts(check.url); !parsed)
        co_return ProbeOutcome::error("invalid url: " + parsed.error().message());
    std::string current = check.url;
    const std::string timeout_text = "timeout after " + std::to_string(check.timeout_ms) + "ms";
    for (;;) {
        auto parts = http::parse_url_parts(current);
        if (!parts) co_return ProbeOutcome::error("invalid url: " + parts.error().message());
        if (parts->scheme != "http" && parts->scheme != "https")
            co_return ProbeOutcome::error("unsupported scheme: " + parts->scheme);
        if (parts->host.empty()) co_return ProbeOutcome::error("url has no host");
        const std::uint16_t port =
            parts->port ? *parts->port : (parts->scheme == "https" ? 443 : 80);
        auto screened_op = ssrf::resolve_and_screen(parts->host, port);
        auto screened = co_await std::move(screened_op);
        if (!screened) co_return ProbeOutcome::error("blocked target: " + screened.error());

        http::ClientOptions o;
        o.timeout = std::chrono::milliseconds(check.timeout_ms);
        o.user_agent = std::string(kUserAgent);
        o.follow_redirects = false;
        o.disable_proxy = true;
        o.body_read_limit = check.must_contain ? kBodyExamineLimit : 0;
        o.time = time;
        std::vector<std::string> allowed;
        for (const auto& a : *screened) allowed.push_back(nc::to_string(a.addr));
        o.allowed_addresses = allowed;
        if (!nc::parse_ip(parts->host)) {
            // The name is pinned to the screened addresses; the last registration wins.
            const auto& last = screened->back().addr;
            const std::string addr =
                last.is_v6() ? "[" + nc::to_string(last) + "]" : nc::to_string(last);
            o.resolve.push_back(parts->host + ":" + std::to_string(port) + ":" + addr);
        }
        auto client = http::Client::create(std::move(o));
        if (!client)
            co_return ProbeOutcome::error("client build failed: " + client.error().message());
        // On the probe's own executor: a target that never answers in full holds no thread
        // of the blocking pool, and the exchange ends by its limit whatever it sends.
        auto op = client->async_send(http::Request::get(current));
        auto sent = co_await std::move(op);
        if (!sent) {
            const auto& e = sent.error();
            if (auto head = e.head_status()) {
                // The head had arrived: the limit struck while the body was read.
                if (!status_passes(*head, check.expected_status))
                    co_return ProbeOutcome::fail("status " + std::to_string(*head));
                co_return ProbeOutcome::fail("body read failed: " + e.message());
            }
            if (e.is_timeout()) co_return ProbeOutcome::fail(timeout_text);
            co_return ProbeOutcome::fail("request failed: " + e.message());
        }
        http::Response& resp = *sent;
        if (resp.status >= 300 && resp.status <= 399 && hops < allowance) {
            if (auto loc = resp.header("location"); loc && usable_location(*loc)) {
                if (auto joined = http::join_url(current, *loc)) {
                    current = std::move(*joined);
                    ++hops;
                    continue;
                }
            }
        }
        const auto head_at = resp.head_at.value_or(time->monotonic());
        const auto latency = static_cast<std::uint64_t>(std::max<std::int64_t>(
            0, std::chrono::duration_cast<std::chrono::milliseconds>(head_at - start).count()));
        if (!status_passes(resp.status, check.expected_status))
            co_return ProbeOutcome::fail("status " + std::to_string(resp.status));
        if (!check.must_contain) co_return ok_with_latency(latency);
        const std::string body = text::to_utf8_lossy(resp.body);
        if (body.find(*check.must_contain) == std::string::npos)
            co_return ProbeOutcome::fail("body does not contain '" + *check.must_contain + "'");
        co_return ok_with_latency(latency);
    }
}

// --- process -------------------------------------------------------------------------------
// The whole file, or nothing when it cannot be opened or read. Never throws: a process that
// ends while its files are read fails the read (ESRCH), which a stream would throw.
std::optional<std::string> read_small_file(const std::filesystem::path& p) {
    auto data = rmm_base::fs::read_file(p, std::numeric_limits<std::size_t>::max());
    if (!data) return std::nullopt;
    return std::move(*data);
}

asio::awaitable<ProbeOutcome> process_probe(types::ProcessCheck check, ProbeEnv env) {
    auto job = [proc = env.proc_dir, pattern = check.pattern]() {
        std::uint64_t n = 0;
        for (const auto& line : iter_proc_cmdlines(proc))
            if (line.find(pattern) != std::string::npos) ++n;
        return n;
    };
    auto op = blocking_within(std::move(job), env.blocking_limit);
    auto done = co_await std::move(op);
    const std::uint64_t count = done ? *done : 0;
    if (count >= check.min_count) co_return ok_with_latency(0);
    co_return ProbeOutcome::fail("process not found (matched " + std::to_string(count) + ", need " +
                                 std::to_string(check.min_count) + ")");
}

// --- log -----------------------------------------------------------------------------------
struct FdCloser {
    int fd = -1;
    FdCloser() = default;
    explicit FdCloser(int f) : fd(f) {}
    FdCloser(FdCloser&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
    FdCloser& operator=(FdCloser&&) = delete;
    ~FdCloser() {
        if (fd >= 0) ::close(fd);
    }
};

// The path the kernel holds for an open descriptor.
std::optional<std::string> fd_path(int fd) {
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    std::string buf(4096, '\0');
    const ssize_t n = ::readlink(link.c_str(), buf.data(), buf.size());
    if (n <= 0 || static_cast<std::size_t>(n) >= buf.size()) return std::nullopt;
    buf.resize(static_cast<std::size_t>(n));
    return buf;
}

// Opens `relative` below the directory `dir` for reading, following symbolic links as long
// as what they lead to stays beneath `dir`; a path or link that leads out of it fails with
// EXDEV. What is not a regular file is given as a descriptor that only names it. The
// descriptor, or -1 with the failure in `err`.
FdCloser open_beneath(int dir, const std::string& relative, int& err) {
    open_how how{};
    how.flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
    how.resolve = RESOLVE_BENEATH;
    FdCloser file{
        static_cast<int>(::syscall(SYS_openat2, dir, relative.c_str(), &how, sizeof(how)))};
    err = file.fd < 0 ? errno : 0;
    if (err != EXDEV) return file;
    // An absolute link (which the kernel's own check refuses outright) or a way out: follow
    // it without opening what it names, and take it only when it ends beneath `dir`.
    FdCloser target{::openat(dir, relative.c_str(), O_PATH | O_CLOEXEC)};
    if (target.fd < 0) {
        err = errno;
        return target;
    }
    const auto base = fd_path(dir);
    const auto where = fd_path(target.fd);
    if (!base || !where || !where->starts_with(*base + "/")) {
        err = EXDEV;
        return FdCloser{};
    }
    struct stat st {};
    if (::fstat(target.fd, &st) != 0) {
        err = errno;
        return FdCloser{};
    }
    err = 0;
    if (!S_ISREG(st.st_mode)) return target;  // refused by the caller as it is
    const std::string reopen = "/proc/self/fd/" + std::to_string(target.fd);
    FdCloser readable{::open(reopen.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY)};
    if (readable.fd < 0) err = errno;
    return readable;
}

}  // namespace

std::vector<std::string> iter_proc_cmdlines(const std::filesystem::path& proc_dir) {
    std::vector<std::string> out;
    std::error_code ec;
    std::filesystem::directory_iterator it(proc_dir, ec);
    if (ec) return out;
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const std::string name = it->path().filename().string();
        if (!text::parse_int<std::uint32_t>(name)) continue;
        std::string comm =
            text::to_utf8_lossy(read_small_file(it->path() / "comm").value_or(std::string()));
        std::string cmdline =
            text::to_utf8_lossy(read_small_file(it->path() / "cmdline").value_or(std::string()));
        std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
        std::string line(text::trim(comm));
        line += ' ';
        line += text::trim(cmdline);
        out.push_back(std::move(line));
    }
    return out;
}

ProbeOutcome log_probe_blocking(const types::LogPatternCheck& check,
                                std::optional<std::uint64_t> position,
                                const std::filesystem::path& log_dir) {
    auto open_failed = [](int err) {
        return ProbeOutcome::error("log open failed: " + rmm_base::io_error_text(err));
    };
    constexpr std::string_view kPrefix = "/var/log/";
    if (!check.path.starts_with(kPrefix)) return open_failed(EINVAL);
    const std::string relative = check.path.substr(kPrefix.size());
    FdCloser dir{::open(log_dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)};
    if (dir.fd < 0) return open_failed(errno);
    int err = 0;
    FdCloser file = open_beneath(dir.fd, relative, err);
    if (file.fd < 0) return open_failed(err);
    struct stat st {};
    if (::fstat(file.fd, &st) != 0) return open_failed(errno);
    if (!S_ISREG(st.st_mode))
        return ProbeOutcome::error(std::string("log open failed: not a regular file"));
    const auto size = static_cast<std::uint64_t>(st.st_size);
    ProbeOutcome ok;
    if (!position) {
        ok.new_log_offset = size;
        return ok;
    }
    const std::uint64_t begin = size < *position ? 0 : *position;
    if (size == begin) {
        ok.new_log_offset = size;
        return ok;
    }
    const std::uint64_t amount = std::min<std::uint64_t>(size - begin, kLogReadLimit);
    std::string buf(amount, '\0');
    std::uint64_t got = 0;
    while (got < amount) {
        const ssize_t n =
            ::pread(file.fd, buf.data() + got, amount - got, static_cast<off_t>(begin + got));
        if (n < 0) {
            if (errno == EINTR) continue;
            return ProbeOutcome::error("log read failed: " + rmm_base::io_error_text(errno));
        }
        if (n == 0) return ProbeOutcome::error("log read failed: failed to fill whole buffer");
        got += static_cast<std::uint64_t>(n);
    }
    auto re = types::compile_check_regex(check.regex);
    if (!re) return ProbeOutcome::error("invalid regex: " + re.error());
    const std::string decoded = text::to_utf8_lossy(buf);
    const std::uint64_t next = begin + amount;
    std::string_view rest(decoded);
    while (!rest.empty()) {
        const auto lf = rest.find('\n');
        std::string_view line = lf == std::string_view::npos ? rest : rest.substr(0, lf);
        if (lf != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        if (re2::RE2::PartialMatch(line, **re)) {
            ProbeOutcome f = ProbeOutcome::fail(text::trim(line));
            f.new_log_offset = next;
            return f;
        }
        if (lf == std::string_view::npos) break;
        rest.remove_prefix(lf + 1);
    }
    ok.new_log_offset = next;
    return ok;
}

namespace {

asio::awaitable<ProbeOutcome> log_probe(types::LogPatternCheck check,
                                        std::optional<std::uint64_t> position, ProbeEnv env) {
    auto job = [check, position, dir = env.log_dir]() {
        return log_probe_blocking(check, position, dir);
    };
    auto op = blocking_within(std::move(job), env.blocking_limit);
    auto done = co_await std::move(op);
    if (!done) co_return ProbeOutcome::error("log open failed: background task failed");
    co_return std::move(*done);
}

}  // namespace

asio::awaitable<ProbeOutcome> run_check(types::ParsedCheck check,
                                        std::optional<std::uint64_t> log_offset, ProbeEnv env) {
    if (auto* t = std::get_if<types::TcpPortCheck>(&check)) {
        auto op = tcp_probe(std::move(*t), env.time);
        co_return co_await std::move(op);
    }
    if (auto* h = std::get_if<types::HttpCheck>(&check)) {
        auto op = http_probe(std::move(*h), env.time);
        co_return co_await std::move(op);
    }
    if (auto* p = std::get_if<types::ProcessCheck>(&check)) {
        auto op = process_probe(std::move(*p), std::move(env));
        co_return co_await std::move(op);
    }
    auto op =
        log_probe(std::get<types::LogPatternCheck>(std::move(check)), log_offset, std::move(env));
    co_return co_await std::move(op);
}

}  // namespace rmm_synthetic::executor
