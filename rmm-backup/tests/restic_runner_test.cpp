// The restic runner against stub programs (exact stream handling) and real restic
// (password file, cancellation, lock, argument safety).
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <boost/asio/this_coro.hpp>

#include "rmm_backup/paths.hpp"
#include "rmm_base/log.hpp"
#include "rmm_base/process.hpp"
#include "rmm_base/rt/runtime.hpp"
#include "rmm_base/rt/select.hpp"
#include "rmm_base/rt/task.hpp"
#include "rmm_base/rt/timer.hpp"
#include "rmm_restic/backup.hpp"
#include "rmm_restic/process.hpp"

namespace {

namespace fs = std::filesystem;
namespace rt = rmm_base::rt;
namespace rp = rmm_restic::process;
using namespace std::chrono_literals;

struct TempDir {
    fs::path path;
    TempDir() {
        char tmpl[] = "/tmp/restic-runner-XXXXXX";
        path = ::mkdtemp(tmpl);
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

void write_script(const fs::path& p, const std::string& body) {
    std::ofstream(p) << "#!/bin/sh\n" << body;
    fs::permissions(p, fs::perms::owner_all);
}

template <class F>
auto block(F body) {
    auto runtime = rt::Runtime::create({});
    return (*runtime)->block_on(body());
}

std::size_t files_in(const fs::path& dir) {
    std::size_t n = 0;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) ++n;
    return n;
}

struct Run {
    rp::RunOutcome outcome;
    std::vector<std::string> lines;
};

Run run_with(rp::SystemRestic& runner, rmm_restic::Args args, rmm_restic::repo::EnvPairs env,
             std::string password, rt::CancellationToken token = {}) {
    return block([&]() -> boost::asio::awaitable<Run> {
        Run r;
        rp::LineHandler on_line = [&r](std::string l) { r.lines.push_back(std::move(l)); };
        auto op = runner.run(std::move(args), std::move(env), std::move(password), on_line, token);
        r.outcome = co_await std::move(op);
        co_return r;
    });
}

TEST(ResticRunner, StreamsLinesKeepsTheErrorTailAndRemovesThePasswordFile) {
    TempDir tmp;
    const fs::path state = tmp.path / "state";
    write_script(tmp.path / "restic",
                 "stat -c %a \"$2\"; cat \"$2\"; echo; echo \"cache=$RESTIC_CACHE_DIR\"\n"
                 "echo \"$TMPDIR\"; stat -c %a \"$TMPDIR\" && : > \"$TMPDIR/restic-temp-pack-1\"\n"
                 "printf 'a\\r\\nb\\n\\nc'\n"
                 "for i in 1 2 3 4 5 6 7; do echo \"e$i\" >&2; done\nexit 3\n");
    rp::SystemRestic runner((tmp.path / "restic").string(), {state, tmp.path / "cache"});
    auto r = run_with(runner, {"x"}, {}, "s3cret");
    EXPECT_EQ(r.outcome.exit_code, 3);
    EXPECT_EQ(r.outcome.stderr_tail, "e3\ne4\ne5\ne6\ne7");
    ASSERT_EQ(r.lines.size(), 9u);
    // restic's temporary files go to a 0700 directory of the run's own in the state
    // directory, which goes with what it holds when the run ends.
    const fs::path run_tmp = r.lines[3];
    EXPECT_EQ(run_tmp.parent_path(), state);
    EXPECT_EQ(
        run_tmp.filename().string().rfind("restic-tmp-" + std::to_string(::getpid()) + "-", 0), 0u)
        << run_tmp;
    const std::vector<std::string> expected{"600",
                                            "s3cret",
                                            "cache=" + (tmp.path / "cache").string(),
                                            run_tmp.string(),
                                            "700",
                                            "a",
                                            "b",
                                            "",
                                            "c"};
    EXPECT_EQ(r.lines, expected);
    EXPECT_FALSE(fs::exists(run_tmp));
    EXPECT_EQ(files_in(state), 0u);
    struct stat st {};
    ASSERT_EQ(::stat(state.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);

    // The caller's cache directory wins; an empty password gives an empty file. The
    // temporary directory is the run's own whatever TMPDIR the agent or the caller has.
    auto own = run_with(runner, {}, {{"RESTIC_CACHE_DIR", "/mine"}, {"TMPDIR", "/tmp"}}, "");
    ASSERT_EQ(own.lines.size(), 9u);
    EXPECT_EQ(own.lines[1], "");
    EXPECT_EQ(own.lines[2], "cache=/mine");
    EXPECT_EQ(fs::path(own.lines[3]).parent_path(), state);
    EXPECT_NE(own.lines[3], run_tmp.string());
    EXPECT_EQ(files_in(state), 0u);
}

TEST(ResticRunner, StartFailuresAndStateDirectoryChecks) {
    TempDir tmp;
    const fs::path state = tmp.path / "state";
    rp::SystemRestic missing("/nonexistent/restic", {state, tmp.path / "cache"});
    auto r = run_with(missing, {"version"}, {}, "pw");
    EXPECT_EQ(r.outcome.exit_code, 127);
    EXPECT_EQ(r.outcome.stderr_tail, "No such file or directory (os error 2)");
    EXPECT_EQ(files_in(state), 0u);

    // PATH lookups skip empty and relative elements.
    fs::create_directories(tmp.path / "rel");
    write_script(tmp.path / "rel" / "restic-stub", "exit 0\n");
    const fs::path cwd = fs::current_path();
    fs::current_path(tmp.path);
    EXPECT_FALSE(rp::find_program("restic-stub", {"PATH=rel::"}));
    EXPECT_TRUE(rp::find_program("restic-stub", {"PATH=" + (tmp.path / "rel").string()}));
    fs::current_path(cwd);

    // A state directory that is a link is refused: nothing runs.
    const fs::path link = tmp.path / "link";
    fs::create_directory_symlink(tmp.path / "rel", link);
    rp::SystemRestic linked("/bin/true", {link, tmp.path / "cache"});
    auto l = run_with(linked, {}, {}, "pw");
    EXPECT_EQ(l.outcome.exit_code, 127);
    EXPECT_EQ(l.outcome.stderr_tail.rfind("pwfile: ", 0), 0u) << l.outcome.stderr_tail;

    // Names are unique within the process and never reuse an existing file.
    auto a = rp::write_password_file(state, "x");
    auto b = rp::write_password_file(state, "x");
    ASSERT_TRUE(a && b);
    EXPECT_NE(*a, *b);
    EXPECT_FALSE(rp::write_private_file(state, a->filename().string(), "y"));
    // The sweep takes the temporary directory of a run the agent did not see end with what
    // it holds, and a link of that name without what it points to.
    auto left = rp::make_run_temp_dir(state);
    ASSERT_TRUE(left) << left.error();
    std::ofstream(*left / "restic-temp-pack-123");
    // A leftover holding the name the next run would take is not reused.
    const std::string stem = left->filename().string();
    const auto dash = stem.rfind('-');
    const std::string taken =
        stem.substr(0, dash + 1) + std::to_string(std::stoull(stem.substr(dash + 1)) + 1);
    fs::create_directory(state / taken);
    auto next = rp::make_run_temp_dir(state);
    ASSERT_TRUE(next) << next.error();
    EXPECT_NE(next->filename(), taken);
    fs::remove(*next);
    fs::create_directories(tmp.path / "elsewhere");
    std::ofstream(tmp.path / "elsewhere" / "keep");
    fs::create_directory_symlink(tmp.path / "elsewhere", state / "restic-tmp-link");
    std::ofstream(state / "someone-elses");
    EXPECT_EQ(rp::sweep_state_dir(state), 5u);
    EXPECT_FALSE(fs::exists(*left));
    EXPECT_TRUE(fs::exists(tmp.path / "elsewhere" / "keep"));
    EXPECT_EQ(files_in(state), 1u);
}

// A real repository shared by the tests below (restic init takes seconds).
class RealRestic : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        dir_ = new TempDir();
        repo_ = dir_->path / "repo";
        rmm_base::process::Command cmd{
            .program = "restic",
            .args = {"init", "--repo", repo_.string(), "--password-file", "/dev/stdin"},
            .env = rmm_base::process::current_env()};
        cmd.stdin_mode = rmm_base::process::StdinMode::Pipe;
        rmm_base::process::env_set(cmd.env, "RESTIC_CACHE_DIR", (dir_->path / "cache").string());
        fs::create_directories(dir_->path / "tmp");
        rmm_base::process::env_set(cmd.env, "TMPDIR", (dir_->path / "tmp").string());
        auto out = rmm_base::process::run(cmd, {.deadline = std::chrono::seconds(60)}, "pw");
        ASSERT_TRUE(out && out->status.success());
    }
    static void TearDownTestSuite() { delete dir_; }
    rp::SystemRestic runner() const {
        return rp::SystemRestic("restic", {dir_->path / "state", dir_->path / "cache"});
    }
    static inline TempDir* dir_ = nullptr;
    static inline fs::path repo_;
};

TEST_F(RealRestic, WrongPasswordAndProbe) {
    auto r = runner();
    auto ok = run_with(r, {"-r", repo_.string(), "cat", "config"}, {}, "pw");
    EXPECT_EQ(ok.outcome.exit_code, 0);
    auto bad = run_with(r, {"-r", repo_.string(), "cat", "config"}, {}, "nope");
    EXPECT_NE(bad.outcome.exit_code, 0);
    EXPECT_NE(bad.outcome.stderr_tail.find("wrong password"), std::string::npos)
        << bad.outcome.stderr_tail;
}

// With an empty password file restic reads its password from standard input. It gets the
// null device, so it refuses the empty password at once: it neither waits for nor takes the
// agent's own input, here one that stays open and never ends (a terminal or a pipe when the
// agent is started by hand).
TEST_F(RealRestic, AnEmptyPasswordIsRefusedWithoutWaitingForTheAgentsInput) {
    int input[2];
    ASSERT_EQ(::pipe(input), 0);
    const int saved = ::dup(STDIN_FILENO);
    ASSERT_EQ(::dup2(input[0], STDIN_FILENO), STDIN_FILENO);
    ::close(input[0]);
    auto r = runner();
    r.set_unlock_limit(5s);
    rt::CancellationToken bound;
    auto run = block([&]() -> boost::asio::awaitable<::Run> {
        auto ex = co_await boost::asio::this_coro::executor;
        // A bound only for the fault: restic waiting for the input.
        rt::CancellationToken done;
        auto limit = [](rt::CancellationToken d,
                        rt::CancellationToken b) -> boost::asio::awaitable<void> {
            auto op = rt::sleep_or_cancelled(60s, d);
            if (!co_await std::move(op)) b.cancel();
        };
        auto timer = rt::spawn(ex, limit(done, bound));
        ::Run out;
        rp::LineHandler on_line = [&out](std::string l) { out.lines.push_back(std::move(l)); };
        auto op = r.run({"-r", repo_.string(), "cat", "config"}, {}, "", on_line, bound);
        out.outcome = co_await std::move(op);
        done.cancel();
        auto joined = co_await timer.join();
        static_cast<void>(joined);
        co_return out;
    });
    if (saved >= 0) {
        ::dup2(saved, STDIN_FILENO);
        ::close(saved);
    } else {
        ::close(STDIN_FILENO);
    }
    ::close(input[1]);
    EXPECT_FALSE(bound.is_cancelled());
    EXPECT_EQ(run.outcome.exit_code, 1) << run.outcome.stderr_tail;
    EXPECT_NE(run.outcome.stderr_tail.find("an empty password is not a password"),
              std::string::npos)
        << run.outcome.stderr_tail;
    EXPECT_EQ(files_in(dir_->path / "state"), 0u);
}

// restic writes its pack files to temporary files in TMPDIR, and a restic that is killed
// between making one and unlinking it leaves it there for good. Its TMPDIR is the run's own
// directory in the state directory, never the host's /tmp, and it goes after the run with
// whatever a killed restic left in it.
TEST_F(RealRestic, AKilledResticLeavesNoTemporaryFileBehind) {
    const fs::path wrapper = dir_->path / "pack-killing-restic";
    const fs::path seen = dir_->path / "seen";
    write_script(wrapper,
                 "[ \"$5\" = backup ] || exec restic \"$@\"\n"
                 "restic \"$@\" >/dev/null 2>&1 &\n"
                 "p=$!\n"
                 "i=0\n"
                 "until ls -l /proc/$p/fd 2>/dev/null | grep -q \"$TMPDIR/restic-temp-pack-\"; do\n"
                 "  i=$((i+1)); [ $i -gt 3000 ] && break; sleep 0.05\n"
                 "done\n"
                 "{ echo \"$TMPDIR\"; ls -l /proc/$p/fd 2>/dev/null | grep -c "
                 "\"$TMPDIR/restic-temp-pack-\";\n"
                 "  ls -l /proc/$p/fd 2>/dev/null | grep -c ' /tmp/restic-temp-pack-'; } > " +
                     seen.string() +
                     "\n"
                     "kill -9 $p\n"
                     "wait $p\n"
                     // What restic leaves when it is killed between making its file and
                     // unlinking it.
                     "[ -n \"$TMPDIR\" ] && : > \"$TMPDIR/restic-temp-pack-4711\"\n"
                     "echo killed\n"
                     "kill -9 $$\n");
    rp::SystemRestic r(wrapper.string(), {dir_->path / "state", dir_->path / "cache"});
    rmm_base::log::ScopedCapture cap;
    auto run = run_with(r, {"-r", repo_.string(), "backup", "/usr", "--json"}, {}, "pw");
    EXPECT_EQ(run.lines, std::vector<std::string>{"killed"});
    EXPECT_EQ(run.outcome.exit_code, -1);
    std::ifstream in(seen);
    std::string run_tmp, in_run_tmp, in_host_tmp;
    std::getline(in, run_tmp);
    std::getline(in, in_run_tmp);
    std::getline(in, in_host_tmp);
    EXPECT_EQ(fs::path(run_tmp).parent_path(), dir_->path / "state");
    EXPECT_NE(in_run_tmp, "0");  // restic was packing in the run's directory when killed
    EXPECT_EQ(in_host_tmp, "0");
    EXPECT_FALSE(fs::exists(run_tmp));
    EXPECT_EQ(files_in(dir_->path / "state"), 0u);
    // The stopped run's stale lock was removed as after any run ended by a signal.
    EXPECT_EQ(cap.with_event("backup.restic.unlock").size(), 1u);
}

// A source written like a flag is a path relative to the working directory: it reaches
// restic as its canonical absolute path, so restic backs it up and reads no flag from it.
TEST_F(RealRestic, ASourceThatLooksLikeAFlagStaysASource) {
    auto r = runner();
    const fs::path other = dir_->path / "other";
    const std::string flag_like = "--repo=" + other.string();
    const fs::path cwd = fs::current_path();
    fs::current_path(dir_->path);
    fs::create_directories(flag_like);
    std::ofstream(fs::path(flag_like) / "f.txt") << "flag-like";
    auto sources = rmm_backup::validate_sources({flag_like});
    fs::current_path(cwd);
    ASSERT_TRUE(sources) << sources.error().to_string();
    ASSERT_EQ(sources->size(), 1u);
    EXPECT_EQ(sources->front(), (dir_->path / flag_like).string());
    rmm_restic::config::BackupStartConfig cfg;
    rmm_restic::repo::ResticRepo repo{repo_.string(), {}, std::nullopt};
    auto outcome = block([&]() -> boost::asio::awaitable<rmm_restic::backup::BackupOutcome> {
        auto op = rmm_restic::backup::run_backup(r, cfg, repo, "J", "pw", *sources, {}, {});
        co_return co_await std::move(op);
    });
    EXPECT_TRUE(outcome.ok) << outcome.message;
    EXPECT_EQ(outcome.files_processed, 1u);
    EXPECT_FALSE(fs::exists(other));
}

TEST_F(RealRestic, CancelStopsResticReleasesItsLockAndRemovesThePasswordFile) {
    auto r = runner();
    rmm_base::log::ScopedCapture cap;
    rt::CancellationToken token;
    std::thread canceller([token] {
        std::this_thread::sleep_for(1500ms);
        token.cancel();
    });
    auto run = run_with(r, {"-r", repo_.string(), "backup", "/usr", "--json"}, {}, "pw", token);
    canceller.join();
    // restic's own exit after SIGINT, or a signal when it had no handler yet or outlived
    // the grace.
    EXPECT_TRUE(run.outcome.exit_code == 130 || run.outcome.exit_code == -1)
        << run.outcome.exit_code << " " << run.outcome.stderr_tail;
    EXPECT_EQ(cap.with_event("backup.restic.unlock").size(), 1u);
    EXPECT_EQ(files_in(dir_->path / "state"), 0u);
    auto locks = run_with(r, {"-r", repo_.string(), "list", "locks", "--no-lock"}, {}, "pw");
    EXPECT_EQ(locks.outcome.exit_code, 0);
    EXPECT_TRUE(locks.lines.empty()) << locks.lines.front();
}

// restic stopped at a moment where it leaves its lock behind: here it is killed once its lock
// file exists, which leaves the same lock as a SIGINT between the writing of the lock file
// and restic's taking it into its clean-up. After the stopped run the runner removes the
// stale lock, so the next run of the repository is not refused as locked; the lock of a
// restic that still runs stays. The stand-in answers SIGINT as restic does (130) from before it
// says "locked": the stop that line brings may reach it at once.
TEST_F(RealRestic, AStoppedRunThatLeftItsLockIsFollowedByTheRemovalOfTheStaleLock) {
    const fs::path wrapper = dir_->path / "lock-leaving-restic";
    write_script(wrapper,
                 "[ \"$5\" = backup ] || exec restic \"$@\"\n"
                 "if [ \"$MODE\" = hold ]; then sleep 600 | restic \"$@\"; exit $?; fi\n"
                 "restic \"$@\" >/dev/null 2>&1 &\n"
                 "p=$!\n"
                 "until ls \"$4/locks\" | grep -qx '[0-9a-f]\\{64\\}'; do sleep 0.05; done\n"
                 "kill -9 $p\n"
                 "wait $p\n"
                 "trap 'exit 130' INT\n"
                 "echo locked\n"
                 "if [ \"$MODE\" = signal ]; then kill -9 $$; fi\n"
                 "while :; do sleep 0.1; done\n");
    rp::SystemRestic r(wrapper.string(), {dir_->path / "state", dir_->path / "cache"});
    // The locks restic lists, each under its ID. restic writes a lock file through a temporary
    // file beside it, which a run stopped before the rename leaves behind; neither restic's
    // listing nor its removal of stale locks reads such a file.
    auto listed = [&r]() -> boost::asio::awaitable<std::vector<std::string>> {
        ::Run out;
        rp::LineHandler on_line = [&out](std::string l) { out.lines.push_back(std::move(l)); };
        auto op =
            r.run({"-r", repo_.string(), "list", "locks", "--no-lock"}, {}, "pw", on_line, {});
        out.outcome = co_await std::move(op);
        EXPECT_EQ(out.outcome.exit_code, 0) << out.outcome.stderr_tail;
        co_return out.lines;
    };
    auto lock_count = [&] { return block(listed).size(); };
    struct Case {
        std::string mode;
        int exit_code;
    };
    for (const Case& c : {Case{"signal", -1}, Case{"cancel", 130}}) {
        SCOPED_TRACE(c.mode);
        rmm_base::log::ScopedCapture cap;
        rt::CancellationToken token;
        auto run = block([&]() -> boost::asio::awaitable<::Run> {
            ::Run out;
            rp::LineHandler on_line = [&](std::string l) {
                if (l == "locked") token.cancel();
                out.lines.push_back(std::move(l));
            };
            rt::CancellationToken given = c.mode == "cancel" ? token : rt::CancellationToken{};
            auto op = r.run({"-r", repo_.string(), "backup", "/usr", "--json"}, {{"MODE", c.mode}},
                            "pw", on_line, given);
            out.outcome = co_await std::move(op);
            co_return out;
        });
        EXPECT_EQ(run.lines, std::vector<std::string>{"locked"});
        EXPECT_EQ(run.outcome.exit_code, c.exit_code) << run.outcome.stderr_tail;
        EXPECT_EQ(cap.with_event("backup.restic.unlock").size(), 1u);
        EXPECT_EQ(lock_count(), 0u);
        EXPECT_EQ(files_in(dir_->path / "state"), 0u);
    }

    // A restic that still runs (reading a standard input that does not end) keeps its lock.
    rt::CancellationToken hold;
    std::vector<std::string> held, kept;
    block([&]() -> boost::asio::awaitable<void> {
        auto ex = co_await boost::asio::this_coro::executor;
        rp::LineHandler ignore = [](std::string) {};
        auto op = r.run({"-r", repo_.string(), "backup", "--stdin"}, {{"MODE", "hold"}}, "pw",
                        ignore, hold);
        auto running = rt::spawn(ex, std::move(op));
        // Until restic lists the lock the held run took (a bound only for a run that takes none).
        const auto give_up = std::chrono::steady_clock::now() + 120s;
        while (held.empty() && std::chrono::steady_clock::now() < give_up) {
            auto list_op = listed();
            held = co_await std::move(list_op);
            if (held.empty()) co_await rt::sleep(100ms);
        }
        auto unlock_op = r.remove_stale_locks(repo_.string(), {}, "pw");
        co_await std::move(unlock_op);
        auto list_op = listed();
        kept = co_await std::move(list_op);
        hold.cancel();
        auto joined = co_await running.join();
        static_cast<void>(joined);
    });
    ASSERT_EQ(held.size(), 1u);
    EXPECT_EQ(kept, held);
    EXPECT_EQ(lock_count(), 0u);
}

}  // namespace
