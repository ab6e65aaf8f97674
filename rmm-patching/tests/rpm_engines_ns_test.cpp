// The dnf (and yum) and zypper engines against the real tools, in a private mount namespace
// whose /etc, /usr and /var are overlays on tmpfs, over a test-built rpm repository with a
// security advisory. Needs root.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <thread>

#include <rmm_testing/mount_ns.hpp>

#include "rmm_patching/linux_dnf.hpp"
#include "rmm_patching/linux_zypper.hpp"

using rmm_patching::pkgmgr::PatchSeverity;
using namespace std::chrono_literals;

namespace {

std::filesystem::path g_work;
std::string g_setup_error = "not set up";
std::string g_skip_reason;
const std::string kPlugins =
    "/usr/local/share/veltrane-test/dnf-plugins-core/usr/lib/python3/dist-packages";

std::string fixtures() {
    return std::string(RMM_TEST_DIR) + "/tests/fixtures";
}

class RpmEnginesNs : public ::testing::Test {
  protected:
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
        g_work = "/opt/rpm-ns";
        const std::string w = g_work.string();
        if (std::system((fixtures() + "/pkg_namespace.sh " + w).c_str()) != 0 ||
            std::system(
                ("DNF_PLUGINS=" + kPlugins + "/dnf-plugins " + fixtures() + "/rpm_repo.sh " + w)
                    .c_str()) != 0) {
            g_setup_error = "package namespace or repository set-up failed";
            return;
        }
        // The yum road: dnf under the name yum.
        std::filesystem::create_directories(g_work / "bin");
        std::ofstream(g_work / "bin" / "yum") << "#!/bin/sh\nexec /usr/bin/dnf \"$@\"\n";
        std::filesystem::permissions(g_work / "bin" / "yum", std::filesystem::perms::owner_all);
        g_setup_error.clear();
    }

    static rmm_patching::linux_types::EngineConfig config(bool plugin = true) {
        rmm_patching::linux_types::EngineConfig c;
        std::vector<std::string> env = {"PATH=" + (g_work / "bin").string() +
                                        ":/usr/sbin:/usr/bin:/sbin:/bin"};
        if (plugin) env.push_back("PYTHONPATH=" + kPlugins);
        c.env = env;
        return c;
    }
};

}  // namespace

TEST_F(RpmEnginesNs, DnfScanInstallRebootAndMissingPlugin) {
    // Without the plugin dnf says "No such command" and exits 1: no reboot.
    rmm_patching::linux_dnf::DnfPatchEngine bare(config(false));
    EXPECT_FALSE(bare.needs_restarting());

    rmm_patching::linux_dnf::DnfPatchEngine engine(config());
    EXPECT_EQ(engine.tool(), "dnf");
    auto scan = engine.scan_available();
    ASSERT_TRUE(scan.has_value()) << scan.error().to_string();
    std::map<std::string, rmm_patching::pkgmgr::PatchInfo> by_name;
    for (const auto& p : *scan) by_name[p.name] = p;
    ASSERT_EQ(by_name.size(), 2u);
    EXPECT_EQ(by_name["kernel"].severity, PatchSeverity::Critical);
    EXPECT_EQ(by_name["kernel"].title, "kernel \u2192 5.1-1");
    EXPECT_EQ(by_name["rpkg"].severity, PatchSeverity::Medium);
    // kernel 1.0 was installed after boot: the host needs a reboot, and kernel is the
    // package that asks for it.
    EXPECT_TRUE(by_name["kernel"].reboot_required);
    EXPECT_FALSE(by_name["rpkg"].reboot_required);

    auto installed = engine.install_patches({"kernel", "rpkg"});
    ASSERT_TRUE(installed.has_value());
    for (const auto& r : *installed) {
        EXPECT_TRUE(r.success) << r.name << ": " << r.error.value_or("");
        EXPECT_TRUE(r.reboot_required) << r.name;  // the host reports a reboot after the run
    }
    EXPECT_EQ(engine.pending_reboot(), true);
    EXPECT_EQ(engine.rpm_version("rpkg"), "5.1-1");
    // A name dnf does not know fails the run: per-package results with the snippet.
    auto unknown = engine.install_patches({"nosuchpkg"});
    ASSERT_TRUE(unknown.has_value());
    EXPECT_FALSE((*unknown)[0].success);
    EXPECT_EQ(
        (*unknown)[0].error.value_or("").rfind("No version change for nosuchpkg (exit 1): ", 0), 0u)
        << (*unknown)[0].error.value_or("");
}

TEST_F(RpmEnginesNs, YumRoadAndZypper) {
    auto cfg = config();
    cfg.dnf_path = g_work / "no-dnf";
    rmm_patching::linux_dnf::DnfPatchEngine yum(cfg);
    EXPECT_EQ(yum.tool(), "yum");
    auto scan = yum.scan_available();
    ASSERT_TRUE(scan.has_value()) << scan.error().to_string();
    EXPECT_EQ(scan->size(), 2u);

    rmm_patching::linux_zypper::ZypperPatchEngine zypper(config());
    // zypper's reboot flag: needs-rebooting exits 102 once libzypp's marker exists.
    EXPECT_EQ(zypper.pending_reboot(), false);
    std::ofstream("/run/reboot-needed") << "";
    EXPECT_EQ(zypper.pending_reboot(), true);
    auto flagged = zypper.scan_available();
    ASSERT_TRUE(flagged.has_value());
    EXPECT_TRUE((*flagged)[0].reboot_required);   // kernel
    EXPECT_FALSE((*flagged)[1].reboot_required);  // rpkg
    std::filesystem::remove("/run/reboot-needed");
    auto z = zypper.scan_available();
    ASSERT_TRUE(z.has_value()) << z.error().to_string();
    ASSERT_EQ(z->size(), 2u);
    EXPECT_EQ((*z)[0].description, "zypper repo: Main Update \u2014 arch noarch");
    auto up = zypper.install_patches({"rpkg"});
    ASSERT_TRUE(up.has_value());
    EXPECT_TRUE((*up)[0].success) << (*up)[0].error.value_or("");
    EXPECT_EQ(zypper.rpm_version("rpkg"), "5.1-1");

    // A live process in zypp.pid locks zypper: every package fails with the lock text.
    const pid_t holder = ::fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        ::execl("/bin/sleep", "sleep", "60", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    std::ofstream("/run/zypp.pid") << holder << "\n";
    auto locked = zypper.install_patches({"kernel", "rpkg"});
    ::kill(holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);
    std::filesystem::remove("/run/zypp.pid");
    ASSERT_TRUE(locked.has_value());
    for (const auto& r : *locked) {
        EXPECT_FALSE(r.success);
        EXPECT_EQ(r.error.value_or("").rfind("zypper locked: ", 0), 0u) << r.error.value_or("");
    }
}
