// Real script runs through the executor: bash, sh and python3 children as test accounts,
// in groups of a cgroup2 mounted in a private mount namespace (the test re-executes itself
// under `unshare -m`). Needs root.
#include <rmm_base/sandbox/cgroup.hpp>
#include <rmm_base/sandbox/policy.hpp>
#include <rmm_base/sandbox/spawn.hpp>
#include <rmm_scripts/executor.hpp>

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cstdlib>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include <rmm_base/crypto.hpp>
#include <rmm_base/log.hpp>
#include <rmm_base/rt.hpp>
#include <rmm_testing/mount_ns.hpp>
#include <rmm_testing/processes.hpp>

namespace {

namespace fs = std::filesystem;
namespace ex = rmm_scripts::executor;
namespace cg = rmm_base::sandbox::cgroup;
using rmm_base::sandbox::types::ExecSpec;
using rmm_base::sandbox::types::ShellKind;

constexpr const char* kNsVar = "RMM_SCRIPTS_LAUNCH_NS";

// Before any thread exists: continue inside a private mount namespace.
const int kReexec = (rmm_testing::reexec_in_private_mount_ns(kNsVar), 0);

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

struct Recorded {
    std::mutex mu;
    std::vector<std::string> events;  // "stage pct"
};

class RecordingSink final : public rmm_scripts::progress::ProgressSink {
  public:
    explicit RecordingSink(std::shared_ptr<Recorded> r) : r_(std::move(r)) {}
    boost::asio::awaitable<tl::expected<void, rmm_common::error::RmmError>> emit(
        rmm_scripts::progress::ProgressEvent e) override {
        std::lock_guard lk(r_->mu);
        r_->events.push_back(e.stage + " " + std::to_string(e.pct));
        co_return tl::expected<void, rmm_common::error::RmmError>{};
    }

  private:
    std::shared_ptr<Recorded> r_;
};

// Processes whose command line contains `needle`.
int count_processes(const std::string& needle) {
    int n = 0;
    for (auto p : rmm_testing::process_command_lines()) {
        for (auto& c : p.cmdline)
            if (c == '\0') c = ' ';
        if (p.cmdline.find(needle) != std::string::npos) ++n;
    }
    return n;
}

class Launch : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        if (::getuid() != 0 || ::getenv(kNsVar) == nullptr) return;
        char tmpl[] = "/tmp/scripts-launch-XXXXXX";
        work_ = ::mkdtemp(tmpl);
        std::ofstream(work_ / "passwd")
            << slurp("/etc/passwd") << "vtest:x:4701:4701::/home/vtest:/bin/sh\n"
            << "vnohome:x:4703:4703::/nonexistent-home-4703:/bin/sh\n";
        std::ofstream(work_ / "group")
            << slurp("/etc/group") << "vtest:x:4701:\nvextra:x:4702:vtest\n"
            << "vnohome:x:4703:\n";
        ready_ =
            ::mount((work_ / "passwd").c_str(), "/etc/passwd", nullptr, MS_BIND, nullptr) == 0 &&
            ::mount((work_ / "group").c_str(), "/etc/group", nullptr, MS_BIND, nullptr) == 0 &&
            rmm_testing::mount_fresh_tmpfs("/home") == 0;
        fs::create_directories("/home/vtest");
        (void)::chown("/home/vtest", 4701, 4701);
        ::chmod("/home/vtest", 0700);
        fs::create_directories(work_ / "cg");
        ready_ = ready_ && ::mount("none", (work_ / "cg").c_str(), "cgroup2", 0, nullptr) == 0;
        slice_ = work_ / "cg" / ("veltrane-test-" + std::to_string(::getpid()) + ".slice");
        fs::create_directories(slice_);
    }
    static void TearDownTestSuite() {
        if (work_.empty()) return;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(slice_, ec)) ::rmdir(e.path().c_str());
        ::rmdir(slice_.c_str());
        ::umount2((work_ / "cg").c_str(), MNT_DETACH);
        fs::remove_all(work_, ec);
    }
    void SetUp() override {
        if (!ready_) {
            GTEST_SKIP() << rmm_testing::mount_ns_unavailable().value_or(
                "the private mounts of this test could not be set up");
        }
        auto r = rmm_base::rt::Runtime::create({4, 8});
        ASSERT_TRUE(r);
        rt_ = std::move(*r);
        auto p = rmm_base::sandbox::policy::parse_policy(
            rmm_base::sandbox::policy::builtin_policy_yaml());
        ASSERT_TRUE(p);
        p->execution.allow_user_switch = {"vtest", "vnohome", "nosuchuser"};
        policy_ = std::make_shared<rmm_base::sandbox::types::Policy>(*p);
        recorded_ = std::make_shared<Recorded>();
        ex::ExecutorConfig cfg = ex::ExecutorConfig::with_defaults(
            policy_, std::make_shared<RecordingSink>(recorded_), nullptr);
        cfg.transcripts_dir = (work_ / "transcripts").string();
        const fs::path slice = slice_;
        cfg.make_scope = [slice](const std::string&, const std::string& id,
                                 const rmm_base::sandbox::types::CgroupLimits&)
            -> tl::expected<cg::Scope, rmm_common::error::RmmError> {
            const fs::path dir = slice / ("execution-" + id + ".scope");
            fs::create_directories(dir);
            return cg::Scope::adopt(dir, id);
        };
        cfg.heartbeat_period = std::chrono::milliseconds(200);
        executor_.emplace(std::move(cfg));
    }

    ExecSpec spec(std::string body, ShellKind shell = ShellKind::Bash, std::string user = "root",
                  std::uint32_t timeout = 60) {
        static int n = 0;
        char id[40];
        std::snprintf(id, sizeof id, "6c1a2b3c-4d5e-4f60-8a7b-%012d",
                      ++n + ::getpid() % 1000 * 1000);
        ExecSpec s;
        s.execution_id = id;
        s.body = std::move(body);
        s.body_sha256 = rmm_base::crypto::sha256_hex(s.body);
        s.target_user = std::move(user);
        s.timeout_secs = timeout;
        s.shell = shell;
        return s;
    }
    tl::expected<rmm_scripts::types::ScriptResult, rmm_common::error::RmmError> run(ExecSpec s) {
        return rt_->block_on(executor_->execute(std::move(s)));
    }
    std::string stream(const rmm_scripts::types::ScriptResult& r, const char* which) {
        auto t = rt_->block_on(ex::read_transcript_by_stream(r.transcript_path, which));
        return t ? *t : "<error>";
    }
    std::vector<std::string> progress() {
        std::lock_guard lk(recorded_->mu);
        return recorded_->events;
    }

    static inline fs::path work_;
    static inline fs::path slice_;
    static inline bool ready_ = false;
    std::unique_ptr<rmm_base::rt::Runtime> rt_;
    std::shared_ptr<rmm_base::sandbox::types::Policy> policy_;
    std::shared_ptr<Recorded> recorded_;
    std::optional<ex::Executor> executor_;
};

TEST_F(Launch, ExitCodesOutputAndProgress) {
    auto r = run(spec("printf a\nexit 3\n"));
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(r->exit_code, 3);
    EXPECT_FALSE(r->timed_out);
    EXPECT_EQ(r->stdout_bytes, 2u);
    EXPECT_EQ(stream(*r, "stdout"), "a\n");
    const auto p = progress();
    ASSERT_GE(p.size(), 5u);
    EXPECT_EQ(p[0], "fetching 0");
    EXPECT_EQ(p[1], "starting 5");
    EXPECT_EQ(p[2], "running 10");
    EXPECT_EQ(p.back(), "finalizing 95");
    EXPECT_FALSE(fs::exists(slice_ / ("execution-" + r->execution_id + ".scope")));

    // Killed by its own signal; sh and python3; CR LF and a last line without LF.
    auto sig = run(spec("kill -9 $$\n"));
    ASSERT_TRUE(sig);
    EXPECT_EQ(sig->exit_code, -1);
    EXPECT_FALSE(sig->timed_out);
    auto sh = run(spec("echo sh-ok\nexit 4\n", ShellKind::Sh));
    ASSERT_TRUE(sh);
    EXPECT_EQ(sh->exit_code, 4);
    EXPECT_EQ(stream(*sh, "stdout"), "sh-ok\n");
    auto py =
        run(spec("import sys\nprint('py', file=sys.stderr)\nprint('multi\\nline')\nsys.exit(5)\n",
                 ShellKind::Python3));
    ASSERT_TRUE(py) << py.error().to_string();
    EXPECT_EQ(py->exit_code, 5);
    EXPECT_EQ(stream(*py, "stdout"), "multi\nline\n");
    EXPECT_EQ(stream(*py, "stderr"), "py\n");
    auto crlf = run(spec("printf 'x\\r\\ny'\n"));
    ASSERT_TRUE(crlf);
    EXPECT_EQ(stream(*crlf, "stdout"), "x\ny\n");
    EXPECT_EQ(crlf->stdout_bytes, 4u);
    // A byte that is not UTF-8 does not stop the stream.
    auto bad = run(spec("printf 'a\\377\\n'\necho b\necho e >&2\n"));
    ASSERT_TRUE(bad);
    EXPECT_EQ(stream(*bad, "stdout"), "a\xEF\xBF\xBD\nb\n");
    EXPECT_EQ(stream(*bad, "stderr"), "e\n");
}

TEST_F(Launch, ALineWithoutEndIsCutInto64KiBPieces) {
    // 150,000 bytes without a line feed, then "end": the reader never holds more than 64 KiB
    // of one line; each piece is recorded as a line of its own.
    auto r = run(spec("head -c 150000 /dev/zero | tr '\\0' z\necho\necho end\n"));
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(r->exit_code, 0);
    const std::string z(65536, 'z');
    EXPECT_EQ(stream(*r, "stdout"),
              z + "\n" + z + "\n" + std::string(150000 - 2 * 65536, 'z') + "\nend\n");
    EXPECT_EQ(r->stdout_bytes, 150000u + 3 + 4);
}

TEST_F(Launch, DeadlineKillsTheWholeTree) {
    auto r = run(spec("sh -c 'sleep 3001' &\n(sleep 3001 &)\necho up\nsleep 3001\n",
                      ShellKind::Bash, "root", 1));
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_TRUE(r->timed_out);
    EXPECT_EQ(r->exit_code, -1);
    EXPECT_EQ(stream(*r, "stdout"), "up\n");
    for (int i = 0; i < 50 && count_processes("sleep 3001") > 0; ++i) ::usleep(100000);
    EXPECT_EQ(count_processes("sleep 3001"), 0);
    EXPECT_FALSE(fs::exists(slice_ / ("execution-" + r->execution_id + ".scope")));
}

TEST_F(Launch, PipesHeldOrClosedAndKillZero) {
    // A background process keeps stdout open: the run ends at the script's exit.
    auto held = run(spec("sleep 3002 &\necho started\n"));
    ASSERT_TRUE(held);
    EXPECT_EQ(held->exit_code, 0);
    EXPECT_LT(held->duration_ms, 30000u);
    EXPECT_EQ(stream(*held, "stdout"), "started\n");
    for (int i = 0; i < 50 && count_processes("sleep 3002") > 0; ++i) ::usleep(100000);
    EXPECT_EQ(count_processes("sleep 3002"), 0);
    // Both streams closed, process alive: ends when the readers stop, killed 2 s later.
    auto closed = run(spec("exec >&- 2>&-\nsleep 3003\n"));
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->exit_code, -1);
    EXPECT_FALSE(closed->timed_out);
    EXPECT_LT(closed->duration_ms, 30000u);
    for (int i = 0; i < 50 && count_processes("sleep 3003") > 0; ++i) ::usleep(100000);
    EXPECT_EQ(count_processes("sleep 3003"), 0);
    // `kill 0` reaches the script's own group only (this test process survives).
    auto k0 = run(spec("trap 'kill 0' EXIT\necho x\n"));
    ASSERT_TRUE(k0);
    EXPECT_EQ(stream(*k0, "stdout"), "x\n");
}

TEST_F(Launch, BodyTravelsInAMemoryFile) {
    std::string big = "# " + std::string(200 * 1024, 'p') + "\n";
    auto r = run(spec(big + "echo big-ok\n"));
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(r->exit_code, 0);
    EXPECT_EQ(stream(*r, "stdout"), "big-ok\n");
    auto cmd = run(spec("tr '\\0' ' ' < /proc/$$/cmdline; echo\n# MARKER-4711\n"));
    ASSERT_TRUE(cmd);
    const std::string line = stream(*cmd, "stdout");
    EXPECT_EQ(line.find("MARKER-4711"), std::string::npos) << line;
    EXPECT_EQ(line.rfind("/bin/bash /proc/self/fd/", 0), 0u) << line;
    // The child is inside its group before its first instruction.
    auto where = run(spec("cat /proc/self/cgroup\n"));
    ASSERT_TRUE(where);
    const std::string cgroup = stream(*where, "stdout");
    EXPECT_NE(cgroup.find("/execution-" + where->execution_id + ".scope\n"), std::string::npos)
        << cgroup;
}

TEST_F(Launch, AccountsAndEnvironment) {
    auto r = run(spec("id -u; id -g; id -G; pwd; tr '\\0' '\\n' < /proc/$$/environ | sort\n",
                      ShellKind::Bash, "vtest"));
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(r->exit_code, 0);
    EXPECT_EQ(stream(*r, "stdout"),
              "4701\n4701\n4701 4702\n/home/vtest\nHOME=/home/vtest\nLANG=C.UTF-8\nLC_ALL=C.UTF-8\n"
              "PATH=/usr/bin:/bin\nSHELL=/bin/bash\nUSER=vtest\n");
    const auto py =
        run(spec("import os\nprint(os.getuid(), os.getcwd())\n", ShellKind::Python3, "vtest"));
    ASSERT_TRUE(py) << py.error().to_string();
    EXPECT_EQ(stream(*py, "stdout"), "4701 /home/vtest\n");

    recorded_->events.clear();
    auto unknown = run(spec("true\n", ShellKind::Bash, "nosuchuser"));
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().to_string(), "script error: spawn: target_user nosuchuser not found");
    EXPECT_EQ(progress(), (std::vector<std::string>{"fetching 0", "starting 5"}));
    auto nohome = run(spec("true\n", ShellKind::Bash, "vnohome"));
    ASSERT_FALSE(nohome);
    EXPECT_EQ(nohome.error().to_string(),
              "script error: spawn: No such file or directory (os error 2)");

    // A refused job: fetching and finalizing 100 only; no group, no transcript.
    recorded_->events.clear();
    auto refused = spec("true\n", ShellKind::Pwsh);
    const std::string id = refused.execution_id;
    auto rr = run(refused);
    ASSERT_FALSE(rr);
    EXPECT_EQ(rr.error().to_string(), "script error: policy: interpreter pwsh not enabled");
    EXPECT_EQ(progress(), (std::vector<std::string>{"fetching 0", "finalizing 100"}));
    EXPECT_FALSE(fs::exists(work_ / "transcripts" / (id + ".jsonl")));
    EXPECT_FALSE(fs::exists(slice_ / ("execution-" + id + ".scope")));
}

TEST_F(Launch, ANulInTheInterpreterOrAnEnvironmentEntryStartsNothing) {
    // A C string ends at its first NUL: the program or the value would silently be another.
    const fs::path marker = work_ / "nul-ran";
    const std::string body = "touch " + marker.string() + "\n";
    const std::string bash = policy_->execution.shells.bash.path;
    struct Case {
        const char* name;
        std::string interpreter;
        std::map<std::string, std::string> env;
    };
    const Case cases[] = {
        {"interpreter", bash + std::string("\0 -x", 4), {}},
        {"environment", bash, {{"PATH", std::string("/usr/bin\0:/tmp", 14)}}},
    };
    for (const auto& c : cases) {
        policy_->execution.shells.bash.path = c.interpreter;
        auto s = spec(body);
        s.env = c.env;
        auto r = run(s);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().to_string(), "script error: spawn: Invalid argument (os error 22)")
            << c.name;
        EXPECT_FALSE(fs::exists(marker)) << c.name;
    }
    policy_->execution.shells.bash.path = bash;
}

TEST_F(Launch, BusyGroupIsNotRemoved) {
    const fs::path dir = slice_ / "execution-busy.scope";
    fs::create_directories(dir);
    auto scope = cg::Scope::adopt(dir, "busy");
    const pid_t child = ::fork();
    if (child == 0) {
        ::pause();
        ::_exit(0);
    }
    ASSERT_TRUE(scope.add_pid(static_cast<std::uint32_t>(child)));
    {
        rmm_base::log::ScopedCapture capture;
        scope.remove();
        ASSERT_EQ(capture.with_event("cgroup.remove.warn").size(), 1u);
        EXPECT_EQ(capture.with_event("cgroup.remove.warn")[0].field("dir"), dir.string());
    }
    ASSERT_TRUE(scope.kill_all());
    int st = 0;
    ASSERT_EQ(::waitpid(child, &st, 0), child);
    EXPECT_TRUE(WIFSIGNALED(st));
    rmm_base::log::ScopedCapture capture;
    scope.remove();
    EXPECT_FALSE(capture.has_event("cgroup.remove.warn"));
    EXPECT_FALSE(fs::exists(dir));
}

}  // namespace
