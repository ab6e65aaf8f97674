// The apt engine against real apt and dpkg, in a private mount namespace whose /etc, /usr
// and /var are overlays on tmpfs: test-built repositories of three suites, installs, the
// reboot files of a postinst, and a held dpkg lock. Needs root.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <thread>

#include <nlohmann/json.hpp>
#include <rmm_testing/mount_ns.hpp>

#include "rmm_patching/linux_engine.hpp"

namespace le = rmm_patching::linux_engine;
using rmm_patching::pkgmgr::PatchSeverity;
using namespace std::chrono_literals;

namespace {

std::filesystem::path g_work;
std::string g_setup_error = "not set up";
std::string g_skip_reason;

std::string fixtures() {
    return std::string(RMM_TEST_DIR) + "/tests/fixtures";
}

class AptEngineNs : public ::testing::Test {
  protected:
    // A failure here is reported by every test (a failed suite set-up would only skip them).
    void SetUp() override {
        if (!g_skip_reason.empty()) GTEST_SKIP() << g_skip_reason;
        ASSERT_EQ(g_setup_error, "") << g_setup_error;
    }

    static void SetUpTestSuite() {
        if (::geteuid() != 0) {
            g_skip_reason = rmm_testing::mount_ns_failure_reason(EPERM);
            return;
        }
        if (::unshare(CLONE_NEWNS) != 0 ||
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            g_skip_reason = rmm_testing::mount_ns_failure_reason(errno);
            return;
        }
        // Under /opt, which the namespace lays over with tmpfs: nothing lands on the host.
        g_work = "/opt/apt-ns";
        const std::string w = g_work.string();
        if (std::system((fixtures() + "/pkg_namespace.sh " + w).c_str()) != 0 ||
            std::system((fixtures() + "/apt_repo.sh " + w).c_str()) != 0) {
            g_setup_error = "package namespace or repository set-up failed";
            return;
        }
        // apt-get through a wrapper that logs its arguments.
        std::filesystem::create_directories(g_work / "bin");
        std::ofstream(g_work / "bin" / "apt-get")
            << "#!/bin/sh\necho \"$*\" >> " << (g_work / "apt-get.log").string()
            << "\nexec /usr/bin/apt-get \"$@\"\n";
        std::filesystem::permissions(g_work / "bin" / "apt-get", std::filesystem::perms::owner_all);
        g_setup_error.clear();
    }

    rmm_patching::linux_types::EngineConfig config() const {
        rmm_patching::linux_types::EngineConfig c;
        c.apt_stamp = g_work / "update-success-stamp";  // missing: every scan refreshes
        c.updates_conf = g_work / "updates.conf";
        c.env = std::vector<std::string>{"PATH=" + (g_work / "bin").string() +
                                         ":/usr/sbin:/usr/bin:/sbin:/bin"};
        return c;
    }

    static int refreshes() {
        std::ifstream in(g_work / "apt-get.log");
        int n = 0;
        for (std::string l; std::getline(in, l);) n += l == "update -q";
        return n;
    }
};

}  // namespace

TEST_F(AptEngineNs, ChannelsInstallsRebootAndRefresh) {
    le::LinuxPatchEngine engine(config());
    le::SKIP_NEXT_CACHE_REFRESH = false;
    auto scan = engine.scan_available();
    ASSERT_TRUE(scan.has_value()) << scan.error().to_string();
    std::map<std::string, rmm_patching::pkgmgr::PatchInfo> by_name;
    for (const auto& p : *scan) by_name[p.name] = p;
    ASSERT_EQ(by_name.size(), 15u);
    // Wire severity 4 - value: security 3, updates 2, stable 1.
    EXPECT_EQ(4 - static_cast<int>(by_name["secpkg"].severity), 3);
    EXPECT_EQ(4 - static_cast<int>(by_name["updpkg"].severity), 2);
    EXPECT_EQ(4 - static_cast<int>(by_name["stablepkg"].severity), 1);
    EXPECT_EQ(by_name["secpkg"].title, "secpkg 1.0 \u2192 1.1");
    EXPECT_EQ(by_name["secpkg"].description,
              "apt channel: bookworm-security (security) \u2014 arch all");
    EXPECT_EQ(refreshes(), 1);
    EXPECT_EQ(engine.pending_reboot(), false);

    // kpkg's postinst writes the reboot files; a name apt does not know fails alone.
    auto installed = engine.install_patches({"secpkg", "kpkg"});
    ASSERT_TRUE(installed.has_value());
    ASSERT_EQ(installed->size(), 2u);
    for (const auto& r : *installed) {
        EXPECT_TRUE(r.success) << r.name << ": " << r.error.value_or("");
        EXPECT_TRUE(r.reboot_required) << r.name;
    }
    EXPECT_EQ(engine.dpkg_version("secpkg"), "1.1");
    EXPECT_EQ(engine.pending_reboot(), true);

    // The scan right after an install does not refresh; the one after that does.
    auto after = engine.scan_available();
    ASSERT_TRUE(after.has_value());
    EXPECT_EQ(after->size(), 13u);
    EXPECT_EQ(refreshes(), 1);
    (void)engine.scan_available();
    EXPECT_EQ(refreshes(), 2);

    // Already the newest version: success without a change.
    auto again = engine.install_patches({"secpkg"});
    ASSERT_TRUE(again.has_value());
    EXPECT_TRUE((*again)[0].success) << (*again)[0].error.value_or("");

    auto unknown = engine.install_patches({"nosuchpkg"});
    ASSERT_TRUE(unknown.has_value());
    EXPECT_FALSE((*unknown)[0].success);
    EXPECT_EQ((*unknown)[0].error.value_or("").rfind(
                  "No version change for nosuchpkg (apt exit 100): ", 0),
              0u)
        << (*unknown)[0].error.value_or("");
}

TEST_F(AptEngineNs, HeldLockFailsEveryPackageWithItsHolder) {
    // A process named apt-get holds the frontend lock (a classic record lock, so apt can
    // name its holder).
    const auto holder_prog = g_work / "holder" / "apt-get";
    std::filesystem::create_directories(holder_prog.parent_path());
    std::ofstream(holder_prog) << "#!/usr/bin/python3\n"
                                  "import fcntl, time\n"
                                  "f = open('/var/lib/dpkg/lock-frontend', 'a')\n"
                                  "fcntl.lockf(f, fcntl.LOCK_EX)\n"
                                  "open('"
                               << (g_work / "holder" / "locked").string()
                               << "', 'w').close()\n"
                                  "time.sleep(300)\n";
    std::filesystem::permissions(holder_prog, std::filesystem::perms::owner_all);
    const pid_t holder = ::fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        ::execl(holder_prog.c_str(), "apt-get", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    // The install starts once the holder has the lock, however long a busy machine takes to
    // start it: started first, apt would take the lock itself and install.
    int status = 0;
    while (!std::filesystem::exists(g_work / "holder" / "locked")) {
        ASSERT_EQ(::waitpid(holder, &status, WNOHANG), 0) << "the holder ended without the lock";
        std::this_thread::sleep_for(20ms);
    }
    le::LinuxPatchEngine engine(config());
    auto r = engine.install_patches({"secpkg", "updpkg"});
    ::kill(holder, SIGKILL);
    ::waitpid(holder, &status, 0);
    ASSERT_TRUE(r.has_value());
    ASSERT_EQ(r->size(), 2u);
    const auto want = nlohmann::json{
        {"kind", "DpkgLocked"}, {"detail", {{"holder_pid", holder}, {"holder_comm", "apt-get"}}}};
    for (const auto& res : *r) {
        EXPECT_FALSE(res.success);
        EXPECT_FALSE(res.reboot_required);
        EXPECT_EQ(nlohmann::json::parse(res.error.value_or("null")), want) << res.name;
    }
}
