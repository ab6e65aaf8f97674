// Child processes: caps, deadline with group kill, exit status, environment, descriptors,
// process group, streaming handle, reaping.
#include <rmm_base/process.hpp>
#include <rmm_base/rt.hpp>
#include <rmm_testing/processes.hpp>

#include <gtest/gtest.h>
#include <boost/asio/this_coro.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>
#include <cstdlib>

namespace process = rmm_base::process;
namespace rt = rmm_base::rt;
using boost::asio::awaitable;
using namespace std::chrono_literals;
using process::Command;
using process::Limits;

namespace {

Command sh(std::string script) {
    Command c;
    c.program = "/bin/sh";
    c.args = {"-c", std::move(script)};
    c.env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
    return c;
}

// True when `pid` is gone or a zombie (killed; its parent may not have reaped it yet).
bool dead(pid_t pid) {
    return !rmm_testing::process_alive(pid);
}

bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = 30s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (cond()) return true;
        std::this_thread::sleep_for(5ms);
    }
    return cond();
}

std::set<std::string> lines_of(const std::string& s) {
    std::set<std::string> out;
    std::istringstream in(s);
    for (std::string l; std::getline(in, l);) out.insert(l);
    return out;
}

}  // namespace

// ---- blocking run -----------------------------------------------------------------------

TEST(ProcessRun, CapsTable) {
    struct Case {
        const char* name;
        std::size_t written;
        std::size_t cap;
        std::size_t kept;
        bool truncated;
    };
    const Case cases[] = {
        {"exactly the cap", 1000, 1000, 1000, false},
        {"one byte over", 1001, 1000, 1000, true},
        {"zero cap, no output", 0, 0, 0, false},
        {"zero cap, output", 1, 0, 0, true},
        // Far more than a pipe buffer: the child must not block once the cap is reached.
        {"drained past the cap", 4 * 1024 * 1024, 10, 10, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto n = std::to_string(c.written);
        auto r = process::run(
            sh("head -c " + n + " /dev/zero; head -c " + n + " /dev/zero | tr '\\0' e >&2"),
            Limits{c.cap, c.cap, 20s});
        ASSERT_TRUE(r.has_value()) << r.error().to_string();
        EXPECT_FALSE(r->timed_out);
        EXPECT_TRUE(r->status.success());
        EXPECT_EQ(r->stdout_bytes, std::string(c.kept, '\0'));
        EXPECT_EQ(r->stderr_bytes, std::string(c.kept, 'e'));
        EXPECT_EQ(r->stdout_truncated, c.truncated);
        EXPECT_EQ(r->stderr_truncated, c.truncated);
    }
}

TEST(ProcessRun, ExitStatusAndSignalTable) {
    struct Case {
        const char* script;
        process::ExitStatus status;
        const char* text;
    };
    const Case cases[] = {
        {"exit 0", {0, std::nullopt, false}, "exit status: 0"},
        {"echo out; exit 3", {3, std::nullopt, false}, "exit status: 3"},
        {"kill -KILL $$", {std::nullopt, SIGKILL, false}, "signal: 9 (SIGKILL)"},
        {"kill -TERM $$", {std::nullopt, SIGTERM, false}, "signal: 15 (SIGTERM)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        auto r = process::run(sh(c.script));
        ASSERT_TRUE(r.has_value()) << r.error().to_string();
        EXPECT_EQ(r->status, c.status);
        EXPECT_EQ(r->status.to_string(), c.text);
        EXPECT_FALSE(r->timed_out);
    }
    auto r = process::run(sh("echo out; exit 3"));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->stdout_bytes, "out\n");
    process::ExitStatus core{std::nullopt, SIGSEGV, true};
    EXPECT_EQ(core.to_string(), "signal: 11 (SIGSEGV) (core dumped)");
}

TEST(ProcessRun, DeadlineKillsTheWholeGroup) {
    // The shell forks a grandchild; both sleep. At the deadline the group is killed, the
    // grandchild included. The 10 s deadline leaves the shell ample time to start and say its
    // grandchild's pid on a loaded machine; the sleeps last far longer, so only the kill ends
    // the run well before them.
    auto t0 = std::chrono::steady_clock::now();
    auto r = process::run(sh("sleep 600 & echo $!; sleep 600"), Limits{1024, 1024, 10s});
    auto took = std::chrono::steady_clock::now() - t0;
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    EXPECT_TRUE(r->timed_out);
    EXPECT_EQ(r->status.signal, SIGKILL);
    EXPECT_LT(took, 120s);
    const pid_t grandchild = std::stoi(r->stdout_bytes);
    EXPECT_TRUE(eventually([&] { return dead(grandchild); }))
        << "grandchild " << grandchild << " survived";
}

TEST(ProcessRun, GrandchildHoldingThePipesCannotStallTheCaller) {
    // The child exits at once; its background grandchild keeps stdout open. The 10 s deadline
    // leaves the child ample time to start, say the pid and exit; the grandchild sleeps far
    // longer, so only the deadline ends the run well before it.
    auto t0 = std::chrono::steady_clock::now();
    auto r = process::run(sh("sleep 600 & echo $!"), Limits{1024, 1024, 10s});
    auto took = std::chrono::steady_clock::now() - t0;
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    EXPECT_LT(took, 120s);
    EXPECT_TRUE(r->timed_out);
    EXPECT_EQ(r->status, (process::ExitStatus{0, std::nullopt, false}))
        << "the child itself exited normally";
    const pid_t grandchild = std::stoi(r->stdout_bytes);
    EXPECT_TRUE(eventually([&] { return dead(grandchild); }));
}

TEST(ProcessRun, EnvironmentIsExplicitAndNeverCarriesTheBootstrapToken) {
    Command c;
    c.program = "env";  // found on the PATH of the given environment
    c.env = {"PATH=/usr/bin:/bin", "FOO=bar", "VELTRANE_BOOTSTRAP_TOKEN=secret-value", "EMPTY="};
    auto r = process::run(c);
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    EXPECT_EQ(lines_of(r->stdout_bytes),
              (std::set<std::string>{"PATH=/usr/bin:/bin", "FOO=bar", "EMPTY="}));

    // The agent's own environment, handed on with the helpers, loses the token too.
    ::setenv("VELTRANE_BOOTSTRAP_TOKEN", "secret-value", 1);
    ::setenv("RMM_TEST_INHERITED", "yes", 1);
    auto env = process::current_env();
    ::unsetenv("VELTRANE_BOOTSTRAP_TOKEN");
    process::env_set(env, "LC_ALL", "C");
    process::env_set(env, "LC_ALL", "C");  // replaces, does not duplicate
    process::env_remove(env, "HOME");
    EXPECT_EQ(process::env_get(env, "LC_ALL"), "C");
    c.env = env;
    c.program = "/usr/bin/env";
    r = process::run(c);
    ASSERT_TRUE(r.has_value());
    auto seen = lines_of(r->stdout_bytes);
    EXPECT_TRUE(seen.count("RMM_TEST_INHERITED=yes"));
    EXPECT_EQ(seen.count("LC_ALL=C"), 1u);
    for (const auto& l : seen) {
        EXPECT_NE(l.rfind("VELTRANE_BOOTSTRAP_TOKEN=", 0), 0u);
        EXPECT_NE(l.rfind("HOME=", 0), 0u);
    }
    EXPECT_EQ(r->stdout_bytes.find("secret-value"), std::string::npos);
}

// Inherited streams are the caller's own descriptors: nothing is captured, the child reads
// the caller's standard input and writes where its standard output and error point; a
// stream the caller has closed becomes the null device.
TEST(ProcessRun, InheritedStreamsAreTheCallersDescriptors) {
    char out_path[] = "/tmp/rmm-inherit-out-XXXXXX";
    char in_path[] = "/tmp/rmm-inherit-in-XXXXXX";
    const int out_file = ::mkstemp(out_path);
    const int in_file = ::mkstemp(in_path);
    ASSERT_GE(out_file, 0);
    ASSERT_GE(in_file, 0);
    ASSERT_EQ(::write(in_file, "from-in\n", 8), 8);
    ASSERT_EQ(::lseek(in_file, 0, SEEK_SET), 0);
    const int saved[3] = {::dup(STDIN_FILENO), ::dup(STDOUT_FILENO), ::dup(STDERR_FILENO)};
    std::fflush(stdout);
    std::fflush(stderr);
    ::dup2(in_file, STDIN_FILENO);
    ::dup2(out_file, STDOUT_FILENO);
    ::dup2(out_file, STDERR_FILENO);
    Command c = sh("cat; echo to-out; echo to-err >&2");
    c.stdin_mode = process::StdinMode::Inherit;
    c.stdout_mode = process::OutputMode::Inherit;
    c.stderr_mode = process::OutputMode::Inherit;
    auto r = process::run(c);
    ::close(STDIN_FILENO);  // closed: the child reads the null device
    auto closed = process::run(c);
    for (int fd = 0; fd < 3; ++fd) {
        ::dup2(saved[fd], fd);
        ::close(saved[fd]);
    }
    ::close(out_file);
    ::close(in_file);
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    EXPECT_TRUE(r->status.success());
    EXPECT_EQ(r->stdout_bytes, "");
    EXPECT_EQ(r->stderr_bytes, "");
    ASSERT_TRUE(closed.has_value()) << closed.error().to_string();
    EXPECT_TRUE(closed->status.success());
    std::ifstream in(out_path);
    std::stringstream got;
    got << in.rdbuf();
    ::unlink(out_path);
    ::unlink(in_path);
    EXPECT_EQ(got.str(), "from-in\nto-out\nto-err\nto-out\nto-err\n");
}

TEST(ProcessRun, StdinInputAndNullStdin) {
    Command c = sh("cat");
    c.stdin_mode = process::StdinMode::Pipe;
    std::string big(300000, 'x');  // more than a pipe buffer
    auto r = process::run(c, Limits{1 << 20, 1024, 20s}, big);
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    EXPECT_EQ(r->stdout_bytes, big);

    // A child that closes its input unread: the write's failure is reported beside the
    // child's own status; input read to its end leaves none.
    Command closer = sh("exec 0<&-; exit 0");
    closer.stdin_mode = process::StdinMode::Pipe;
    r = process::run(closer, Limits{1024, 1024, 20s}, big + big + big + big);
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(r->status.success());
    EXPECT_EQ(r->input_error, EPIPE);
    r = process::run(c, Limits{1 << 20, 1024, 20s}, big);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->input_error, 0);

    // Null stdin: cat sees end of file at once.
    r = process::run(sh("cat; echo done"));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->stdout_bytes, "done\n");
}

TEST(ProcessRun, StartErrorsTable) {
    const auto dir =
        std::filesystem::path(::testing::TempDir()) / ("rmm_proc_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const auto not_exec = dir / "not-executable";
    std::ofstream(not_exec) << "#!/bin/sh\n";
    std::filesystem::permissions(
        not_exec, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

    struct Case {
        const char* name;
        Command cmd;
        process::Error::Kind kind;
        std::string text;
    };
    Command missing{.program = "/nonexistent/program"};
    Command missing_on_path{.program = "no-such-program-here", .env = {"PATH=/usr/bin:/bin"}};
    Command no_exec{.program = not_exec.string()};
    // An executable reachable only through an empty or a relative PATH element is not run.
    const auto runnable = dir / "runnable";
    std::ofstream(runnable) << "#!/bin/sh\nexit 0\n";
    std::filesystem::permissions(runnable, std::filesystem::perms::owner_all);
    const auto rel_dir = std::filesystem::relative(dir, std::filesystem::current_path());
    Command relative_on_path{.program = "runnable", .env = {"PATH=:" + rel_dir.string()}};
    Command bad_cwd = sh("true");
    bad_cwd.cwd = dir / "no-such-dir";
    Command empty{};
    Command nul = sh(std::string("echo a\0b", 8));
    const Case cases[] = {
        {"missing", missing, process::Error::Kind::Spawn, "No such file or directory (os error 2)"},
        {"missing on PATH", missing_on_path, process::Error::Kind::Spawn,
         "No such file or directory (os error 2)"},
        {"only on a relative PATH element", relative_on_path, process::Error::Kind::Spawn,
         "No such file or directory (os error 2)"},
        {"not executable", no_exec, process::Error::Kind::Spawn, "Permission denied (os error 13)"},
        {"bad cwd", bad_cwd, process::Error::Kind::Spawn, "No such file or directory (os error 2)"},
        {"empty program", empty, process::Error::Kind::InvalidArgument, "empty program"},
        {"NUL in argument", nul, process::Error::Kind::InvalidArgument,
         "NUL byte in a command argument"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = process::run(c.cmd);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind, c.kind);
        EXPECT_EQ(r.error().to_string(), c.text);
    }
    std::filesystem::remove_all(dir);
}

TEST(ProcessRun, WorkingDirectory) {
    Command c = sh("pwd");
    c.cwd = "/usr";
    auto r = process::run(c);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->stdout_bytes, "/usr\n");
}

TEST(ProcessRun, ChildStartsWithDefaultSignalsAndAnEmptyMask) {
    // The agent ignores SIGPIPE (and here SIGUSR2) and a thread may block signals; neither
    // reaches the child.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction old_usr2 {};
    ASSERT_EQ(::sigaction(SIGUSR2, &ignore, &old_usr2), 0);
    sigset_t block, old_mask;
    ::sigemptyset(&block);
    ::sigaddset(&block, SIGUSR1);
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &block, &old_mask), 0);
    auto r = process::run(Command{.program = "/bin/cat", .args = {"/proc/self/status"}});
    ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    ::sigaction(SIGUSR2, &old_usr2, nullptr);
    ASSERT_TRUE(r.has_value());
    const auto mask = [&](const std::string& key) -> std::uint64_t {
        const auto at = r->stdout_bytes.find("\n" + key + ":\t");
        return at == std::string::npos
                   ? ~0ULL
                   : std::stoull(r->stdout_bytes.substr(at + key.size() + 3, 16), nullptr, 16);
    };
    EXPECT_EQ(mask("SigBlk"), 0u) << r->stdout_bytes;
    // (The C library's two internal real-time signals may show as ignored until the program
    // uses them, as for every program it starts.)
    const std::uint64_t agent_ignored = (1ULL << (SIGPIPE - 1)) | (1ULL << (SIGUSR2 - 1));
    EXPECT_EQ(mask("SigIgn") & agent_ignored, 0u) << r->stdout_bytes;
}

// ---- streaming child --------------------------------------------------------------------

class ProcessChild : public ::testing::Test {
  protected:
    void SetUp() override {
        auto r = rt::Runtime::create(rt::RuntimeOptions{2, 2});
        ASSERT_TRUE(r.has_value());
        runtime_ = std::move(*r);
    }
    std::unique_ptr<rt::Runtime> runtime_;
};

TEST_F(ProcessChild, NoDescriptorsAboveTwoOwnGroupAndReapedOnDrop) {
    // A descriptor the agent leaks without close-on-exec must not reach the child.
    int leaked = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(leaked, 0);
    int high = ::dup2(leaked, 77);
    ASSERT_EQ(high, 77);

    pid_t pid = -1;
    {
        auto child = process::Child::spawn(runtime_->executor(), sh("exec sleep 30"));
        ASSERT_TRUE(child.has_value()) << child.error().to_string();
        pid = child->pid();
        EXPECT_EQ(::getpgid(pid), pid) << "own process group";
        // exec replaced the shell: what sleep holds once it sleeps is what the child got.
        // Until then its loader opens and closes its own files (the library cache, the C
        // library) as descriptor 3, so the list is taken only inside the sleep call.
        std::set<std::string> fds;
        ASSERT_TRUE(eventually([&] {
            std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
            std::string name;
            comm >> name;
            if (name != "sleep") return false;  // not exec'd yet
            std::ifstream syscall("/proc/" + std::to_string(pid) + "/syscall");
            long nr = -1;
            syscall >> nr;
            if (nr != SYS_clock_nanosleep && nr != SYS_nanosleep) return false;  // starting
            fds.clear();
            for (const auto& e :
                 std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd"))
                fds.insert(e.path().filename().string());
            return true;
        }));
        EXPECT_EQ(fds, (std::set<std::string>{"0", "1", "2"}));
    }
    // Dropped: killed and reaped (waitpid no longer knows the pid).
    EXPECT_TRUE(eventually([&] {
        errno = 0;
        return ::waitpid(pid, nullptr, WNOHANG) < 0 && errno == ECHILD;
    }));
    EXPECT_TRUE(dead(pid));
    ::close(leaked);
    ::close(high);
}

TEST_F(ProcessChild, ReadsLinesAsTheyComeAndWaits) {
    runtime_->block_on([](rt::Executor ex) -> awaitable<void> {
        Command c = sh("echo one; echo two >&2; printf 'abcdefghij\\nlast'; exit 4");
        auto child = process::Child::spawn(ex, c);
        EXPECT_TRUE(child.has_value());
        if (!child) co_return;
        std::vector<std::string> out;
        for (;;) {
            auto line = co_await child->read_line(process::Stream::Stdout, 4);
            EXPECT_TRUE(line.has_value());
            if (!line || !*line) break;
            out.push_back(**line);
        }
        EXPECT_EQ(out, (std::vector<std::string>{"one", "abcd", "efgh", "ij", "last"}));
        auto err = co_await child->read_line(process::Stream::Stderr);
        EXPECT_EQ(err.value(), std::optional<std::string>("two"));
        auto st = co_await child->wait();
        EXPECT_TRUE(st.has_value());
        EXPECT_EQ(st->code, 4);
    }(runtime_->executor()));
}

// Whole lines however long, "\r\n" ends read as "\n", a last line without "\n" handed over;
// after a line that is not UTF-8 nothing more is handed over, yet the output is read to its
// end (the writer finishes and exits 0 rather than dying of a closed pipe).
TEST_F(ProcessChild, Utf8LinesWholeUntilTheFirstInvalidOneThenDrained) {
    runtime_->block_on([](rt::Executor ex) -> awaitable<void> {
        for (const bool invalid : {false, true}) {
            const std::string script =
                std::string("printf 'one\\r\\n'; head -c 20000 /dev/zero | tr '\\0' x; echo; ") +
                (invalid ? "printf 'bad\\377\\n'; head -c 300000 /dev/zero; " : "") +
                "printf 'last'";
            auto child = process::Child::spawn(ex, sh(script));
            EXPECT_TRUE(child.has_value());
            if (!child) co_return;
            std::vector<std::string> lines;
            co_await child->for_each_utf8_line(
                process::Stream::Stdout, [&lines](std::string_view l) { lines.emplace_back(l); });
            auto st = co_await child->wait();
            EXPECT_TRUE(st.has_value());
            EXPECT_EQ(st->code, 0) << invalid;
            const std::vector<std::string> head = {"one", std::string(20000, 'x')};
            auto want = head;
            if (!invalid) want.push_back("last");
            EXPECT_EQ(lines, want) << invalid;
        }
    }(runtime_->executor()));
}

TEST_F(ProcessChild, WritesStdinAndKillsTheGroup) {
    runtime_->block_on([](rt::Executor ex) -> awaitable<void> {
        Command c = sh("while read l; do echo \"got $l\"; done");
        c.stdin_mode = process::StdinMode::Pipe;
        auto child = process::Child::spawn(ex, c);
        EXPECT_TRUE(child.has_value());
        if (!child) co_return;
        auto w = co_await child->write_stdin("hello\n");
        EXPECT_TRUE(w.has_value());
        auto line = co_await child->read_line(process::Stream::Stdout);
        EXPECT_EQ(line.value(), std::optional<std::string>("got hello"));
        child->close_stdin();
        auto st = co_await child->wait();
        EXPECT_EQ(st.value().code, 0);

        // A shell with a background grandchild: kill_group takes both.
        auto tree = process::Child::spawn(ex, sh("sleep 30 & echo $!; sleep 30"));
        EXPECT_TRUE(tree.has_value());
        if (!tree) co_return;
        auto gc = co_await tree->read_line(process::Stream::Stdout);
        EXPECT_TRUE(gc.has_value() && gc->has_value());
        if (!gc || !*gc) co_return;
        const pid_t grandchild = std::stoi(**gc);
        EXPECT_TRUE(tree->kill_group().has_value());
        auto tst = co_await tree->wait();
        EXPECT_EQ(tst.value().signal, SIGKILL);
        EXPECT_TRUE(eventually([&] { return dead(grandchild); }));
        // Once reaped, kill_group is a no-op.
        EXPECT_TRUE(tree->kill_group().has_value());
    }(runtime_->executor()));
}

TEST_F(ProcessChild, WaitIsCancelledByTaskAbort) {
    runtime_->block_on([](rt::Executor ex) -> awaitable<void> {
        auto child = process::Child::spawn(ex, sh("exec sleep 30"));
        EXPECT_TRUE(child.has_value());
        if (!child) co_return;
        const pid_t pid = child->pid();
        auto h = rt::spawn(ex, [](process::Child c) -> awaitable<void> {
            (void)co_await c.wait();
        }(std::move(*child)));
        co_await rt::sleep(20ms);
        h.abort();
        auto finished = co_await h.join_for(5s);
        EXPECT_TRUE(finished);
        // The task's frame owned the child: it was killed and reaped with it.
        EXPECT_TRUE(eventually([&] { return dead(pid); }));
    }(runtime_->executor()));
}
