// Control-group scopes on a stand-in root of plain files: limit texts, create order,
// kill fallback, removal.
#include <rmm_base/sandbox/cgroup.hpp>

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <rmm_base/log.hpp>

namespace {

namespace fs = std::filesystem;
namespace cg = rmm_base::sandbox::cgroup;
using rmm_base::sandbox::types::CgroupLimits;

class ScopeTest : public ::testing::Test {
  protected:
    void SetUp() override {
        base_ = fs::temp_directory_path() /
                ("cgroup-test-" + std::to_string(::getpid()) + "-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(base_);
        root_ = base_ / "veltrane-scripts.slice";
        fs::create_directories(root_);
        touch(base_ / "cgroup.subtree_control");
        touch(root_ / "cgroup.subtree_control");
    }
    void TearDown() override { fs::remove_all(base_); }
    static void touch(const fs::path& p) { std::ofstream(p) << ""; }
    static std::string text(const fs::path& p) {
        std::ifstream in(p);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    // A stand-in scope directory with the files the kernel would provide.
    fs::path stage(const std::string& id, bool with_kill = false) {
        fs::path d = root_ / ("execution-" + id + ".scope");
        fs::create_directories(d);
        for (const char* f : {"memory.max", "cpu.max", "pids.max", "cgroup.procs"}) touch(d / f);
        if (with_kill) touch(d / "cgroup.kill");
        return d;
    }
    fs::path base_, root_;
};

TEST(LimitTexts, SixtyFourBitMath) {
    EXPECT_EQ(cg::memory_max_text(2048), "2147483648");
    EXPECT_EQ(cg::memory_max_text((1ULL << 44) - 1),
              std::to_string(((1ULL << 44) - 1) * 1048576ULL));
    EXPECT_EQ(cg::memory_max_text(1ULL << 44), "18446744073709551615");
    EXPECT_EQ(cg::memory_max_text(~0ULL), "18446744073709551615");
    EXPECT_EQ(cg::cpu_max_text(200), "200000 100000");
    EXPECT_EQ(cg::cpu_max_text(0), "0 100000");
    EXPECT_EQ(cg::cpu_max_text(4294967295U), "4294967295000 100000");
}

TEST_F(ScopeTest, CreateWritesTheLimitsAndEnsuresTheRoot) {
    const auto d = stage("a");
    {
        auto s = cg::Scope::create(root_, "a", CgroupLimits{2048, 200, 512, 1800});
        ASSERT_TRUE(s) << s.error().to_string();
        EXPECT_EQ(s->dir(), d);
        EXPECT_EQ(s->procs_path(), d / "cgroup.procs");
        EXPECT_EQ(text(d / "memory.max"), "2147483648");
        EXPECT_EQ(text(d / "cpu.max"), "200000 100000");
        EXPECT_EQ(text(d / "pids.max"), "512");
        EXPECT_EQ(text(base_ / "cgroup.subtree_control"), "+memory +pids +cpu");
        EXPECT_EQ(text(root_ / "cgroup.subtree_control"), "+memory +pids +cpu");
        ASSERT_TRUE(s->add_pid(4242));
        EXPECT_EQ(text(d / "cgroup.procs"), "4242");
        // Dropping: the fallback kill reads the pids; the directory is not empty, so the
        // removal logs once.
        rmm_base::log::ScopedCapture capture;
        std::ofstream(d / "cgroup.procs") << "";
        { cg::Scope dropped = std::move(*s); }
        ASSERT_EQ(capture.with_event("cgroup.remove.warn").size(), 1u);
        EXPECT_EQ(capture.with_event("cgroup.remove.warn")[0].message,
                  "scope rmdir failed (non-fatal)");
    }
    // Again on the existing directory: rewrites the limits (plain files here, so emptied
    // first; the kernel's files take each write whole).
    for (const char* f : {"memory.max", "cpu.max", "pids.max"}) touch(d / f);
    auto again = cg::Scope::create(root_, "a", CgroupLimits{1, 1, 1, 1});
    ASSERT_TRUE(again);
    EXPECT_EQ(text(d / "pids.max"), "1");
}

TEST_F(ScopeTest, CreateStopsAtTheFirstFailingWrite) {
    // No files in a fresh directory (a host without controllers): memory.max cannot be
    // opened, nothing later is written, and the directory made for it stays.
    auto s = cg::Scope::create(root_, "b", CgroupLimits{});
    ASSERT_FALSE(s);
    const fs::path d = root_ / "execution-b.scope";
    EXPECT_EQ(s.error().kind, rmm_base::sandbox::Error::Kind::Cgroup);
    EXPECT_EQ(s.error().to_string(), "cgroup: open \"" + (d / "memory.max").string() +
                                         "\": No such file or directory (os error 2)");
    EXPECT_TRUE(fs::is_directory(d));
    EXPECT_TRUE(fs::is_empty(d));
    // A staged directory missing cpu.max: memory.max written, pids.max not, directory kept.
    const auto staged = stage("c");
    fs::remove(staged / "cpu.max");
    auto c = cg::Scope::create(root_, "c", CgroupLimits{});
    ASSERT_FALSE(c);
    EXPECT_NE(c.error().to_string().find("cpu.max"), std::string::npos);
    EXPECT_EQ(text(staged / "pids.max"), "");
    EXPECT_TRUE(fs::exists(staged));
    // The root cannot be made.
    touch(base_ / "blocker");
    auto r = cg::Scope::create(base_ / "blocker" / "slice", "d", CgroupLimits{});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string().rfind("cgroup: mkdir \"", 0), 0u);
}

TEST_F(ScopeTest, KillAllPrefersCgroupKillElseSignalsTheListedPids) {
    {
        const auto d = stage("k", true);
        auto s = cg::Scope::create(root_, "k", CgroupLimits{});
        ASSERT_TRUE(s);
        std::ofstream(d / "cgroup.procs") << "1\n";  // must not be read
        ASSERT_TRUE(s->kill_all());
        EXPECT_EQ(text(d / "cgroup.kill"), "1");
        fs::remove_all(d);  // leave nothing for the drop
    }
    {
        const auto d = stage("f");
        auto s = cg::Scope::create(root_, "f", CgroupLimits{});
        ASSERT_TRUE(s);
        const pid_t a = ::fork();
        if (a == 0) {
            ::pause();
            ::_exit(0);
        }
        const pid_t b = ::fork();
        if (b == 0) {
            ::pause();
            ::_exit(0);
        }
        std::ofstream(d / "cgroup.procs") << a << "\n\n  " << b << "\r\nxyz\n0\n-5\n";
        ASSERT_TRUE(s->kill_all());
        int st = 0;
        ASSERT_EQ(::waitpid(a, &st, 0), a);
        EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL);
        ASSERT_EQ(::waitpid(b, &st, 0), b);
        EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL);
        fs::remove_all(d);
        // Vanished directory: the fallback read fails and counts as done; removal is silent.
        rmm_base::log::ScopedCapture capture;
        EXPECT_TRUE(s->kill_all());
        { cg::Scope dropped = std::move(*s); }
        EXPECT_FALSE(capture.has_event("cgroup.remove.warn"));
    }
}

TEST_F(ScopeTest, KillAllFallbackReadsOnlyABoundedRegularList) {
    // In place of the kernel's list: a device that reads zeros for ever, a FIFO with no
    // writer. Neither is read, so the drop returns.
    for (const char* kind : {"zero", "fifo"}) {
        SCOPED_TRACE(kind);
        const auto d = stage(kind);
        fs::remove(d / "cgroup.procs");
        if (std::string(kind) == "zero")
            fs::create_symlink("/dev/zero", d / "cgroup.procs");
        else
            ASSERT_EQ(::mkfifo((d / "cgroup.procs").c_str(), 0600), 0);
        auto s = cg::Scope::create(root_, kind, CgroupLimits{});
        ASSERT_TRUE(s);
        EXPECT_TRUE(s->kill_all());
        fs::remove_all(d);
    }
    // A list longer than the bound: the pids before it are signalled, the one past it is not.
    const auto d = stage("long");
    auto s = cg::Scope::create(root_, "long", CgroupLimits{});
    ASSERT_TRUE(s);
    pid_t kids[2] = {};
    for (pid_t& k : kids) {
        k = ::fork();
        if (k == 0) {
            ::pause();
            ::_exit(0);
        }
    }
    {
        std::ofstream out(d / "cgroup.procs");
        out << kids[0] << "\n" << std::string(cg::Scope::kMaxProcsBytes, '\n') << kids[1] << "\n";
    }
    ASSERT_TRUE(s->kill_all());
    int st = 0;
    ASSERT_EQ(::waitpid(kids[0], &st, 0), kids[0]);
    EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL);
    EXPECT_EQ(::waitpid(kids[1], &st, WNOHANG), 0);  // still running
    ::kill(kids[1], SIGKILL);
    ASSERT_EQ(::waitpid(kids[1], &st, 0), kids[1]);
    fs::remove_all(d);
}

TEST(CgroupProbe, PlainDirectoryIsNotUsable) {
    const auto reason = cg::unavailable_reason(fs::temp_directory_path());
    ASSERT_TRUE(reason);
    EXPECT_EQ(*reason, "no cgroup v2 file system at " + fs::temp_directory_path().string());
}

}  // namespace
