// Process listing and control on real children, inside a private PID namespace (so a broken
// guard can never reach the host's processes): the test process forks into the namespace
// as its init and runs the test there.
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <rmm_testing/handler_call.hpp>
#include <rmm_testing/mount_ns.hpp>
#include <rmm_testing/processes.hpp>

#include "rmm_services_linux/handlers.hpp"
#include "rmm_services_linux/process_dispatch.hpp"

namespace {

namespace pd = rmm_services_linux::process_dispatch;
namespace rt = rmm_base::rt;
using nlohmann::json;
using rmm_protocol::CmdProcessOp;
using namespace std::chrono_literals;

// Moves the rest of this test into a new PID namespace whose init is this process's child;
// the parent only waits and passes the exit status on.
void enter_pid_namespace() {
    if (::getpid() == 1) return;
    if (::unshare(CLONE_NEWPID | CLONE_NEWNS) != 0) throw std::runtime_error("unshare");
    const pid_t child = ::fork();
    if (child < 0) throw std::runtime_error("fork");
    if (child > 0) {
        int st = 0;
        while (::waitpid(child, &st, 0) < 0 && errno == EINTR) {
        }
        ::_exit(WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st));
    }
    ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr);
    if (::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0)
        throw std::runtime_error("mount /proc");
}

pid_t spawn(const std::vector<std::string>& argv) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        std::vector<char*> a;
        for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
        a.push_back(nullptr);
        ::execvp(a[0], a.data());
        ::_exit(127);
    }
    return pid;
}

// Polls `done` until it holds, for a minute at most (the machine may be busy).
template <class F>
bool eventually(F done) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// The command line of a process as the kernel holds it (arguments joined by NUL bytes).
std::string cmdline_of(pid_t pid) {
    return rmm_testing::read_proc_file("/proc/" + std::to_string(pid) + "/cmdline").value_or("");
}

bool alive(pid_t pid) {
    return rmm_testing::process_alive(pid);
}

int nice_of(pid_t pid) {
    const std::string text =
        rmm_testing::read_proc_file("/proc/" + std::to_string(pid) + "/stat").value_or("");
    std::istringstream rest(text.substr(text.rfind(')') + 2));
    std::string field;
    for (int i = 3; i <= 19; ++i) rest >> field;  // field 19 is the nice value
    return std::stoi(field);
}

class ProcessOps : public ::testing::Test {
  protected:
    void SetUp() override {
        RMM_SKIP_WITHOUT_NAMESPACES();
        enter_pid_namespace();
        auto made = rt::Runtime::create({.worker_threads = 2, .blocking_threads = 2});
        ASSERT_TRUE(made);
        runtime_ = std::move(*made);
        rmm_services_linux::register_handlers(registry_, {});
    }
    void TearDown() override {
        for (pid_t p : children_) ::kill(p, SIGKILL);
        while (::waitpid(-1, nullptr, WNOHANG) > 0) {
        }
        if (runtime_) runtime_->shutdown();
    }
    rmm_protocol::CommandReply op(const std::string& name, const json& args) {
        return rmm_testing::run_command(*runtime_, registry_, CmdProcessOp{name, args.dump()});
    }
    // A child running `argv`: returned once its program runs with its arguments in place
    // (until then, and while the new program is being loaded, it shows this program's or
    // no command line).
    pid_t child(const std::vector<std::string>& argv) {
        const pid_t p = spawn(argv);
        children_.push_back(p);
        std::string expected;
        for (const auto& a : argv) expected += a + '\0';
        EXPECT_TRUE(eventually([&] { return cmdline_of(p) == expected; })) << argv[0];
        return p;
    }
    // Reaps what has ended and tells whether `pid` is gone.
    static bool reaped_or_gone(pid_t pid) {
        while (::waitpid(-1, nullptr, WNOHANG) > 0) {
        }
        return !alive(pid);
    }
    static void expect_failed(const rmm_protocol::CommandReply& r, const std::string& code,
                              const std::string& message) {
        EXPECT_EQ(r.status, 4) << r.error_code << " " << r.error_message;
        EXPECT_EQ(r.error_code, code);
        EXPECT_EQ(r.error_message, message);
    }

    std::unique_ptr<rt::Runtime> runtime_;
    rmm_agent_api::HandlerRegistry registry_;
    std::vector<pid_t> children_;
};

TEST_F(ProcessOps, RecordsOfRealProcesses) {
    const pid_t sleeper = child({"sleep", "1000"});
    auto dto = pd::build_dto(static_cast<std::uint32_t>(sleeper), pd::passwd_map());
    ASSERT_TRUE(dto);
    EXPECT_EQ(dto->name, "sleep");
    EXPECT_EQ(dto->command_line, std::optional<std::string>("sleep 1000"));
    EXPECT_EQ(dto->parent_pid, std::optional<std::uint32_t>(1));
    EXPECT_EQ(dto->path, std::optional<std::string>("/usr/bin/sleep"));
    EXPECT_EQ(dto->owner, std::optional<std::string>("root"));
    EXPECT_EQ(dto->threads, 1u);
    EXPECT_GT(dto->working_set, 0u);
    EXPECT_EQ(dto->working_set % 1024, 0u);

    auto listed = op("list", json::object());
    ASSERT_EQ(listed.status, 3) << listed.error_message;
    const std::string expected_prefix =
        R"({"commandLine":"sleep 1000","cpuPercent":0.0,"name":"sleep",)"
        R"("owner":"root","parentPid":1,"path":"/usr/bin/sleep","pid":)" +
        std::to_string(sleeper) + R"(,"threads":1,"workingSet":)";
    EXPECT_NE(listed.result_json.find(expected_prefix), std::string::npos) << listed.result_json;
    EXPECT_EQ(listed.result_json.rfind(R"({"coreCount":)", 0), 0u);
    // Only this namespace's processes: init (this test) and the sleeper.
    EXPECT_EQ(json::parse(listed.result_json)["processes"].size(), 2u);

    auto queried = op("query", {{"pid", sleeper}});
    ASSERT_EQ(queried.status, 3);
    EXPECT_EQ(queried.result_json.rfind(R"({"pid":)" + std::to_string(sleeper) +
                                            R"(,"name":"sleep","cpuPercent":0.0,"workingSet":)",
                                        0),
              0u)
        << queried.result_json;
    expect_failed(op("query", {{"pid", 999999}}), "PROCESS_NOT_FOUND",
                  "no process with pid 999999");
    expect_failed(op("query", {{"pid", "12"}}), "INVALID_ARGS", "query requires numeric 'pid'");
}

TEST_F(ProcessOps, TreeKillReachesEveryDescendant) {
    const pid_t shell = child({"sh", "-c", "sleep 1000 & sleep 1000 & wait"});
    ASSERT_TRUE(
        eventually([&] { return pd::descendants(static_cast<std::uint32_t>(shell)).size() == 3; }));
    const auto tree = pd::descendants(static_cast<std::uint32_t>(shell));
    ASSERT_EQ(tree.size(), 3u);
    EXPECT_EQ(tree[0], static_cast<std::uint32_t>(shell));

    auto r = op("kill", {{"pid", shell}, {"tree", true}, {"force", true}});
    ASSERT_EQ(r.status, 3) << r.error_message;
    EXPECT_EQ(json::parse(r.result_json)["killed"], json(tree));
    for (auto p : tree)
        EXPECT_TRUE(eventually([p] { return reaped_or_gone(static_cast<pid_t>(p)); })) << p;

    // "tree" must be the JSON true: the text "true" kills the pid alone.
    const pid_t shell2 = child({"sh", "-c", "sleep 1000 & wait"});
    ASSERT_TRUE(eventually(
        [&] { return pd::descendants(static_cast<std::uint32_t>(shell2)).size() == 2; }));
    auto single = op("kill", {{"pid", shell2}, {"tree", "true"}});
    ASSERT_EQ(single.status, 3);
    EXPECT_EQ(single.result_json, R"({"killed":[)" + std::to_string(shell2) + "]}");

    // A pid with no process: the kill fails naming it, in the kill program's words; the
    // other targets of the same kill are still signalled.
    ::waitpid(shell2, nullptr, 0);
    expect_failed(op("kill", {{"pid", shell2}}), "PROCESS_KILL_FAILED",
                  "kill exit 1: kill: (" + std::to_string(shell2) + "): No such process");
    const pid_t a = child({"sleep", "1000"});
    const auto both = pd::kill_pids({static_cast<std::uint32_t>(a), 3999999u, 3999998u}, false);
    ASSERT_FALSE(both);
    EXPECT_EQ(both.error(),
              "kill exit 1: kill: (3999999): No such process\nkill: (3999998): No such process");
    EXPECT_TRUE(eventually([a] { return reaped_or_gone(a); }));
}

TEST_F(ProcessOps, ATargetHeldSinceItsListingIsNeverConfusedWithANewProcessOfItsPid) {
    // The targets are held from their listing on: when the process ends and its pid goes to
    // a new process before the signal is sent, the new process is not signalled.
    const pid_t first = child({"sleep", "1000"});
    const auto targets = pd::KillTargets::open({static_cast<std::uint32_t>(first)});
    ::kill(first, SIGKILL);
    ASSERT_EQ(::waitpid(first, nullptr, 0), first);
    // The namespace's next pid is the one just freed.
    std::ofstream("/proc/sys/kernel/ns_last_pid") << first - 1;
    const pid_t second = child({"sleep", "1000"});
    ASSERT_EQ(second, first) << "the pid was not handed out again";
    const auto sent = targets.signal_all(true);
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error(), "kill exit 1: kill: (" + std::to_string(first) + "): No such process");
    EXPECT_TRUE(alive(second));
}

TEST_F(ProcessOps, OnlyPidsBelowOneAreRefused) {
    const int own_nice = nice_of(1);  // whatever the test was started with
    const pid_t bystander = child({"sleep", "1000"});
    expect_failed(op("kill", {{"pid", 0}}), "PROCESS_PROTECTED", "refusing to kill pid 0/1");
    expect_failed(op("kill", {{"pid", 1}}), "PROCESS_PROTECTED", "refusing to kill pid 0/1");
    // Numbers that are no process id (as the kernel's signed pid they would name a process
    // group, or with -1 every process) reach the kernel as one process each and fail there.
    expect_failed(op("kill", {{"pid", 2147483648u}, {"force", true}}), "PROCESS_KILL_FAILED",
                  "kill exit 1: kill: (2147483648): Invalid argument");
    expect_failed(op("kill", {{"pid", 4294967295u}, {"force", true}}), "PROCESS_KILL_FAILED",
                  "kill exit 1: kill: (4294967295): Invalid argument");
    expect_failed(op("kill", {{"pid", 3999999}}), "PROCESS_KILL_FAILED",
                  "kill exit 1: kill: (3999999): No such process");
    EXPECT_TRUE(alive(bystander));
    expect_failed(op("kill", {{"pid", 4294967296u}}), "INVALID_ARGS",
                  "kill requires numeric 'pid'");
    for (const json& bad : {json(-5), json(3.5), json("123")})
        expect_failed(op("kill", {{"pid", bad}}), "INVALID_ARGS", "kill requires numeric 'pid'");
    expect_failed(rmm_testing::run_command(*runtime_, registry_, CmdProcessOp{"kill", "not json"}),
                  "INVALID_ARGS", "kill requires numeric 'pid'");
    // renice's pid 0 would be renice itself, answered as a success for no process.
    expect_failed(op("set_priority", {{"pid", 0}, {"priority", "High"}}), "SET_PRIORITY_FAILED",
                  "refusing to renice pid 0");
    expect_failed(op("set_priority", {{"pid", 2147483648u}, {"priority", "Idle"}}),
                  "SET_PRIORITY_FAILED", "renice exit 1: renice: bad process ID value: 2147483648");
    EXPECT_EQ(nice_of(1), own_nice);  // the test itself was never reniced
    expect_failed(op("List", json::object()), "UNSUPPORTED_OP", "process op 'List' not supported");
}

TEST_F(ProcessOps, PrioritiesAreSetByRenice) {
    const pid_t sleeper = child({"sleep", "1000"});
    auto r = op("set_priority", {{"pid", sleeper}, {"priority", "High"}});
    ASSERT_EQ(r.status, 3) << r.error_message;
    EXPECT_EQ(r.result_json, R"({"nice":-10})");
    EXPECT_EQ(nice_of(sleeper), -10);
    EXPECT_EQ(op("set_priority", {{"pid", sleeper}, {"priority", "Idle"}}).result_json,
              R"({"nice":19})");
    EXPECT_EQ(nice_of(sleeper), 19);
    expect_failed(op("set_priority", {{"pid", sleeper}, {"priority", "RealTime"}}),
                  "UNSUPPORTED_PRIORITY", "RealTime is not supported on Linux");
    expect_failed(op("set_priority", {{"pid", sleeper}, {"priority", "realtime"}}), "INVALID_ARGS",
                  "unknown priority 'realtime'");
    expect_failed(op("set_priority", {{"pid", sleeper}}), "INVALID_ARGS", "unknown priority ''");
    // pid 1 (this test, the namespace's init) is not refused: it is given the nice value it
    // already has (when started at 0, as ctest starts it).
    if (nice_of(1) == 0) {
        EXPECT_EQ(op("set_priority", {{"pid", 1}, {"priority", "Normal"}}).result_json,
                  R"({"nice":0})");
    }
    expect_failed(op("set_priority", {{"pid", 4000000}, {"priority", "Normal"}}),
                  "SET_PRIORITY_FAILED",
                  "renice exit 1: renice: failed to get priority for 4000000 (process ID): No "
                  "such process");
}

TEST(ProcessParsers, StatAndDescendantsAndArguments) {
    auto p = pd::parse_stat("42 (my (odd) name) S 7 42 42 0");
    ASSERT_TRUE(p);
    EXPECT_EQ(p->first, "my (odd) name");
    EXPECT_EQ(p->second, 7u);
    EXPECT_EQ(pd::parse_stat("42 (x) S")->second, 0u);
    EXPECT_FALSE(pd::parse_stat("42 )x( S 1"));
    EXPECT_FALSE(pd::parse_stat("42 x S 1"));

    const std::filesystem::path root =
        std::filesystem::temp_directory_path() / ("procfix-" + std::to_string(::getpid()));
    for (auto [pid, ppid] :
         std::vector<std::pair<int, int>>{{10, 1}, {20, 10}, {21, 10}, {30, 21}}) {
        std::filesystem::create_directories(root / std::to_string(pid));
        std::ofstream(root / std::to_string(pid) / "stat") << pid << " (p) S " << ppid << " 0 0 0";
    }
    std::filesystem::create_directories(root / "self");
    auto d = pd::descendants(10, root.string());
    ASSERT_EQ(d.size(), 4u);
    EXPECT_EQ(d[0], 10u);
    EXPECT_EQ((std::set<std::uint32_t>{d[1], d[2]}), (std::set<std::uint32_t>{20, 21}));
    EXPECT_EQ(d[3], 30u);
    EXPECT_EQ(pd::descendants(99, root.string()), std::vector<std::uint32_t>{99});
    std::filesystem::remove_all(root);

    EXPECT_EQ(pd::arg_u32(json{{"pid", 4294967295u}}, "pid"),
              std::optional<std::uint32_t>(4294967295u));
    for (const json& bad : {json(-1), json(1.5), json(4294967296u), json("12"), json(true)})
        EXPECT_FALSE(pd::arg_u32(json{{"pid", bad}}, "pid")) << bad.dump();
    EXPECT_FALSE(pd::arg_u32(json::array(), "pid"));
    EXPECT_FALSE(pd::priority_to_nice("normal"));
    EXPECT_EQ(pd::priority_to_nice("AboveNormal"), std::optional<int>(-5));
}

// The test process moved into a new cgroup v1 "cpu" group for its lifetime, and back.
class CpuGroup {
  public:
    static constexpr const char* kMount = "/sys/fs/cgroup/cpu";
    CpuGroup() {
        std::ifstream in("/proc/self/cgroup");
        for (std::string line; std::getline(in, line);) {
            const auto a = line.find(':');
            const auto b = line.find(':', a + 1);
            std::string controllers = "," + line.substr(a + 1, b - a - 1) + ",";
            if (controllers.find(",cpu,") != std::string::npos) home_ = line.substr(b + 1);
        }
        dir_ = std::string(kMount) + "/vas-cores-" + std::to_string(::getppid()) + "-" +
               std::to_string(::time(nullptr));
        if (home_.empty() || ::mkdir(dir_.c_str(), 0755) != 0) dir_.clear();
    }
    ~CpuGroup() {
        if (dir_.empty()) return;
        std::ofstream(std::string(kMount) + (home_ == "/" ? "" : home_) + "/cgroup.procs") << 0;
        ::rmdir(dir_.c_str());
    }
    bool made() const { return !dir_.empty(); }
    bool quota(long us) {
        std::ofstream(dir_ + "/cpu.cfs_period_us") << 100000;
        std::ofstream out(dir_ + "/cpu.cfs_quota_us");
        out << us;
        out.flush();
        return out.good();
    }
    bool join() {
        std::ofstream out(dir_ + "/cgroup.procs");
        out << 0;
        out.flush();
        return out.good();
    }

  private:
    std::string home_;
    std::string dir_;
};

TEST_F(ProcessOps, CoreCountHonoursTheGroupsCpuQuota) {
    if (::access("/sys/fs/cgroup/cpu/cpu.cfs_quota_us", W_OK) != 0)
        GTEST_SKIP() << "no writable cgroup v1 cpu hierarchy here";
    cpu_set_t set;
    CPU_ZERO(&set);
    ASSERT_EQ(::sched_getaffinity(0, sizeof set, &set), 0);
    const auto affinity = static_cast<unsigned>(CPU_COUNT(&set));
    auto cores = [&] {
        auto r = op("list", json::object());
        EXPECT_EQ(r.status, 3) << r.error_message;
        return json::parse(r.result_json)["coreCount"].get<unsigned>();
    };
    EXPECT_EQ(cores(), affinity);

    CpuGroup group;
    ASSERT_TRUE(group.made());
    ASSERT_TRUE(group.quota(150000));
    ASSERT_TRUE(group.join());
    EXPECT_EQ(cores(), 1u);  // 1.5 CPUs of time: one whole CPU
    ASSERT_TRUE(group.quota(50000));
    EXPECT_EQ(cores(), 1u);  // never below one
    if (affinity >= 3) {
        ASSERT_TRUE(group.quota(250000));
        EXPECT_EQ(cores(), 2u);
    }
    ASSERT_TRUE(group.quota(100000 * (affinity + 4)));
    EXPECT_EQ(cores(), affinity);  // a quota above the mask leaves the mask's count
    ASSERT_TRUE(group.quota(-1));
    EXPECT_EQ(cores(), affinity);
}

// The limit read through a root prefix, for the layouts a host may have.
TEST(ProcessParsers, CgroupCpuLimitOfEachLayout) {
    struct Case {
        std::string name;
        std::string cgroup;                                      // /proc/self/cgroup
        std::string mountinfo;                                   // /proc/self/mountinfo
        std::vector<std::pair<std::string, std::string>> files;  // below the root
        std::optional<std::uint64_t> limit;
    };
    const std::string v2 = "30 22 0:27 / /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n";
    const std::string v1 =
        "32 31 0:29 / /sys/fs/cgroup/cpu,cpuacct rw - cgroup cgroup rw,cpu,cpuacct\n"
        "35 31 0:32 / /sys/fs/cgroup/memory rw - cgroup cgroup rw,memory\n";
    const std::vector<Case> cases = {
        {"v2_quota", "0::/app\n", v2, {{"/sys/fs/cgroup/app/cpu.max", "150000 100000\n"}}, 1},
        {"v2_max", "0::/app\n", v2, {{"/sys/fs/cgroup/app/cpu.max", "max 100000\n"}}, {}},
        {"v2_parent_lower",
         "0::/a/b\n",
         v2,
         {{"/sys/fs/cgroup/a/b/cpu.max", "400000 100000\n"},
          {"/sys/fs/cgroup/a/cpu.max", "200000 100000\n"}},
         2},
        {"v2_no_controller", "0::/app\n", v2, {}, {}},
        {"v1_quota",
         "4:memory:/x\n2:cpu,cpuacct:/svc\n0::/\n",
         v1,
         {{"/sys/fs/cgroup/cpu,cpuacct/svc/cpu.cfs_quota_us", "350000\n"},
          {"/sys/fs/cgroup/cpu,cpuacct/svc/cpu.cfs_period_us", "100000\n"},
          {"/sys/fs/cgroup/cpu,cpuacct/cpu.cfs_quota_us", "-1\n"},
          {"/sys/fs/cgroup/cpu,cpuacct/cpu.cfs_period_us", "100000\n"}},
         3},
        {"v1_unlimited",
         "2:cpu,cpuacct:/svc\n",
         v1,
         {{"/sys/fs/cgroup/cpu,cpuacct/svc/cpu.cfs_quota_us", "-1\n"},
          {"/sys/fs/cgroup/cpu,cpuacct/svc/cpu.cfs_period_us", "100000\n"}},
         {}},
        {"v1_mount_shows_a_subtree",  // a container sees its own group as the mount's top
         "2:cpu:/docker/abc\n",
         "32 31 0:29 /docker/abc /sys/fs/cgroup/cpu rw - cgroup cgroup rw,cpu\n",
         {{"/sys/fs/cgroup/cpu/cpu.cfs_quota_us", "200000\n"},
          {"/sys/fs/cgroup/cpu/cpu.cfs_period_us", "100000\n"}},
         2},
        {"v1_escaped_mount_point",
         "2:cpu:/\n",
         "32 31 0:29 / /sys/fs/cg\\040cpu rw - cgroup cgroup rw,cpu\n",
         {{"/sys/fs/cg cpu/cpu.cfs_quota_us", "400000\n"},
          {"/sys/fs/cg cpu/cpu.cfs_period_us", "100000\n"}},
         4},
        {"hybrid_both_set",
         "1:cpu:/\n0::/\n",
         "32 31 0:29 / /sys/fs/cgroup/cpu rw - cgroup cgroup rw,cpu\n"
         "41 31 0:38 / /sys/fs/cgroup/unified rw - cgroup2 cgroup2 rw\n",
         {{"/sys/fs/cgroup/cpu/cpu.cfs_quota_us", "400000\n"},
          {"/sys/fs/cgroup/cpu/cpu.cfs_period_us", "100000\n"},
          {"/sys/fs/cgroup/unified/cpu.max", "300000 100000\n"}},
         3},
        {"unreadable", "", "", {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::filesystem::path root = std::filesystem::temp_directory_path() /
                                           ("cgfix-" + std::to_string(::getpid()) + "-" + c.name);
        std::filesystem::create_directories(root / "proc/self");
        if (!c.cgroup.empty()) std::ofstream(root / "proc/self/cgroup") << c.cgroup;
        if (!c.mountinfo.empty()) std::ofstream(root / "proc/self/mountinfo") << c.mountinfo;
        for (const auto& [path, text] : c.files) {
            const std::filesystem::path f = root.string() + path;
            std::filesystem::create_directories(f.parent_path());
            std::ofstream(f) << text;
        }
        EXPECT_EQ(pd::cgroup_cpu_limit(root.string()), c.limit);
        std::filesystem::remove_all(root);
    }
}

// A stand-in renice on PATH: its standard error is the failure's text up to the bound; past
// it the text says so instead of carrying a cut message.
TEST(ProcessParsers, ReniceErrorsAreWholeOrNamedAsTooLong) {
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("renice-stub-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const char* old_path = std::getenv("PATH");
    const std::string saved = old_path ? old_path : "";
    ::setenv("PATH", (dir.string() + ":" + saved).c_str(), 1);
    auto with_stub = [&](const std::string& body) {
        std::ofstream(dir / "renice") << "#!/bin/sh\n" << body << "\n";
        std::filesystem::permissions(dir / "renice", std::filesystem::perms::owner_all);
        return pd::renice(4242, 10);
    };
    const std::string cap = std::to_string(pd::kReniceErrorCap);
    const std::string fill = "head -c " + cap + " /dev/zero | tr '\\0' e >&2";
    EXPECT_EQ(with_stub("echo \"args $*\" >&2; exit 3").error(),
              "renice exit 3: args -n 10 -p 4242");
    auto at_cap = with_stub(fill + "; exit 1");
    ASSERT_FALSE(at_cap);
    EXPECT_EQ(at_cap.error(), "renice exit 1: " + std::string(pd::kReniceErrorCap, 'e'));
    EXPECT_EQ(with_stub(fill + "; echo more >&2; exit 1").error(),
              "renice exit 1: more than " + cap + " bytes on its standard error");
    EXPECT_TRUE(with_stub("head -c 9000000 /dev/zero; exit 0"));  // its output is not read
    ::setenv("PATH", saved.c_str(), 1);
    std::filesystem::remove_all(dir);
}

}  // namespace
