// The installer and the scan runner against stub programs on a private PATH.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <rmm_base/log.hpp>
#include <rmm_base/rt.hpp>
#include <rmm_platform_linux/package_manager.hpp>
#include <rmm_testing/processes.hpp>

#include "rmm_compliance/install.hpp"
#include "rmm_compliance/runner.hpp"

namespace fs = std::filesystem;
namespace rc = rmm_compliance;

namespace {

struct TempDir {
    fs::path path;
    TempDir() {
        char tmpl[] = "/tmp/compliance-test-XXXXXX";
        path = ::mkdtemp(tmpl);
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

void script(const fs::path& p, const std::string& body) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "#!/bin/sh\n" << body;
    ::chmod(p.c_str(), 0755);
}

std::string read(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Whether the recorded process still runs (a zombie awaiting its reaper counts as gone).
bool pid_alive(const fs::path& pidfile) {
    const std::string text = read(pidfile);
    if (text.empty()) return false;
    const pid_t pid = static_cast<pid_t>(std::stoi(text));
    for (int i = 0; i < 50; ++i) {
        if (!rmm_testing::process_alive(pid)) return false;
        ::usleep(100 * 1000);
    }
    return true;
}

class Installer : public ::testing::Test {
  protected:
    rc::install::InstallConfig config(const std::string& os_id) {
        std::ofstream(tmp_.path / "os-release") << "ID=" << os_id << "\n";
        rc::install::InstallConfig c;
        c.path_env = bin_.string() + "::relative/dir:" + lynis_dir_.string();
        c.package_manager = [detect = rmm_platform_linux::package_manager::DetectConfig{
                                 tmp_.path / "os-release", tmp_.path / "none", c.path_env}] {
            return rmm_platform_linux::package_manager::detect(detect);
        };
        return c;
    }
    TempDir tmp_;
    fs::path bin_ = tmp_.path / "bin";
    fs::path lynis_dir_ = tmp_.path / "lynis-bin";
    fs::path log_ = tmp_.path / "calls.log";
};

}  // namespace

TEST_F(Installer, PresentLynisRunsNothing) {
    script(lynis_dir_ / "lynis", "exit 0\n");
    script(bin_ / "apt-get", "echo \"apt-get $*\" >> " + log_.string() + "\n");
    rmm_base::log::ScopedCapture logs;
    EXPECT_TRUE(rc::install::ensure_lynis_installed(config("debian")));
    EXPECT_FALSE(fs::exists(log_));
    EXPECT_TRUE(logs.records().empty());
}

TEST_F(Installer, YumStandsInForDnfAndTheEnvironmentIsSet) {
    script(bin_ / "yum", "echo \"yum $* LC_ALL=$LC_ALL DF=$DEBIAN_FRONTEND\" >> " + log_.string() +
                             "\nprintf '#!/bin/sh\\n' > " + (lynis_dir_ / "lynis").string() + "\n");
    fs::create_directories(lynis_dir_);
    rmm_base::log::ScopedCapture logs;
    auto r = rc::install::ensure_lynis_installed(config("rhel"));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(read(log_), "yum install -y lynis LC_ALL=C DF=noninteractive\n");
    ASSERT_TRUE(logs.has_event("lynis.install.attempt"));
    EXPECT_EQ(logs.with_event("lynis.install.attempt")[0].field("pm"), "dnf");
    EXPECT_EQ(logs.with_event("lynis.install.ok")[0].field("pm"), "dnf");
}

TEST_F(Installer, FailuresAndTimeOuts) {
    // apt-get: the refresh fails (ignored), the install exits 100.
    script(bin_ / "apt-get", "echo \"apt-get $*\" >> " + log_.string() +
                                 "\n[ \"$1\" = update ] && exit 1\nexit 100\n");
    auto failed = rc::install::ensure_lynis_installed(config("debian"));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "apt-get exited with Some(100)");
    EXPECT_EQ(read(log_), "apt-get update\napt-get install -y lynis\n");

    // Installed somewhere outside PATH.
    script(bin_ / "apt-get", "exit 0\n");
    auto missing = rc::install::ensure_lynis_installed(config("debian"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "lynis still not on PATH after install");

    // A package manager that hangs is killed with its group and reaped at the limit.
    const fs::path pid = tmp_.path / "child.pid";
    script(bin_ / "zypper", "/bin/sleep 300 &\necho $! > " + pid.string() + "\nwait\n");
    auto cfg = config("opensuse-leap");
    fs::remove(bin_ / "apt-get");
    cfg.install_limit = std::chrono::seconds(1);
    auto hung = rc::install::ensure_lynis_installed(cfg);
    ASSERT_FALSE(hung);
    EXPECT_EQ(hung.error(), "zypper timed out");
    EXPECT_FALSE(pid_alive(pid));

    auto absent = rc::install::run_pm("no-such-pm", {}, std::chrono::seconds(5), cfg.path_env);
    ASSERT_FALSE(absent);
    EXPECT_TRUE(absent.error().starts_with("spawn no-such-pm failed: ")) << absent.error();
}

TEST(PathLookup, SkipsEmptyAndRelativeElements) {
    TempDir tmp;
    script(tmp.path / "lynis", "exit 0\n");
    const fs::path cwd = fs::current_path();
    fs::current_path(tmp.path);
    EXPECT_FALSE(rc::runner::binary_on_path("lynis", std::string("::.:relative")));
    fs::current_path(cwd);
    EXPECT_EQ(rc::runner::find_on_path("lynis", "/nonexistent:" + tmp.path.string()),
              tmp.path / "lynis");
    EXPECT_FALSE(rc::runner::binary_on_path("lynis", std::string("/nonexistent")));
}

namespace {

class Runner : public ::testing::Test {
  protected:
    void SetUp() override {
        auto rt = rmm_base::rt::Runtime::create();
        ASSERT_TRUE(rt);
        rt_ = std::move(*rt);
    }
    rc::runner::ScanConfig config() {
        rc::runner::ScanConfig c;
        c.report_path = tmp_.path / "report.dat";
        c.path_env = bin_.string();
        return c;
    }
    tl::expected<rc::normalize::ScanSummary, rc::runner::ScanError> scan(rc::runner::ScanConfig c) {
        auto* sink = &progress_;
        auto op =
            rc::runner::scan_lynis(std::move(c), [sink](std::uint32_t p, const std::string& s) {
                sink->push_back({p, s});
            });
        return rt_->block_on(std::move(op));
    }
    std::unique_ptr<rmm_base::rt::Runtime> rt_;
    TempDir tmp_;
    fs::path bin_ = tmp_.path / "bin";
    std::vector<std::pair<std::uint32_t, std::string>> progress_;
};

}  // namespace

TEST_F(Runner, ProgressThenTheReportWhateverTheExitStatus) {
    script(bin_ / "lynis",
           "[ \"$*\" = 'audit system --quick --no-colors' ] || exit 9\n"
           "i=1; while [ $i -le 50 ]; do echo \"[+] Section $i\"; echo '  - check [ OK ]'; "
           "i=$((i+1)); done\n"
           "printf 'warning[]=AUTH-9286|Old passwords|-|-|\\nsuggestion[]=BOOT-5122|Set GRUB "
           "password||Use grub-mkpasswd|\\nhardening_index=64\\n' > " +
               (tmp_.path / "report.dat").string() + "\nexit 3\n");
    auto r = scan(config());
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(r->score, 64.0);
    EXPECT_EQ(r->warnings, 1u);
    EXPECT_EQ(r->suggestions, 1u);
    EXPECT_EQ(r->findings[1].remediation, "Use grub-mkpasswd");
    ASSERT_EQ(progress_.size(), 50u);
    EXPECT_EQ(progress_.front(), (std::pair<std::uint32_t, std::string>{2, "Section 1"}));
    EXPECT_EQ(progress_[40].first, 97u);
    EXPECT_EQ(progress_.back().first, 98u);
}

TEST_F(Runner, MissingProgramStaleReportInvalidLinesAndTimeOut) {
    auto absent = scan(config());
    ASSERT_FALSE(absent);
    EXPECT_EQ(absent.error().to_string(), "lynis is not installed");
    EXPECT_TRUE(progress_.empty());

    // A report left by an earlier run is not this run's.
    std::ofstream(tmp_.path / "report.dat") << "hardening_index=99\n";
    script(bin_ / "lynis", "echo '[+] One'\nprintf '[+] \\377bad\\n'\necho '[+] Two'\nexit 0\n");
    auto stale = scan(config());
    ASSERT_FALSE(stale);
    EXPECT_EQ(stale.error().to_string(),
              "lynis report unavailable: No such file or directory (os error 2)");
    // Progress ends at the first line that is not UTF-8.
    ASSERT_EQ(progress_.size(), 1u);
    EXPECT_EQ(progress_[0].second, "One");

    const fs::path pid = tmp_.path / "child.pid";
    script(bin_ / "lynis",
           "echo '[+] Started'\n/bin/sleep 300 &\necho $! > " + pid.string() + "\nwait\n");
    auto cfg = config();
    cfg.run_limit = std::chrono::seconds(1);
    auto hung = scan(cfg);
    ASSERT_FALSE(hung);
    EXPECT_EQ(hung.error().to_string(), "lynis run failed: lynis timed out (>1s)");
    EXPECT_FALSE(pid_alive(pid));
}

// Lines are whole whatever their length: a "[+]" 8 KiB into a line is no section. Output
// after a line that is not UTF-8 is still read, so lynis writes on to its report.
TEST_F(Runner, LongLinesAndOutputAfterAnInvalidLine) {
    script(bin_ / "lynis",
           "printf '%8192s[+] Not a section\\n' x\n"
           "echo '[+] Real'\n"
           "printf '[+] \\377bad\\n'\n"
           "i=0; while [ $i -lt 3000 ]; do echo '[+] After the bad line, padding the pipe "
           "beyond its buffer'; i=$((i+1)); done\n"
           "printf 'hardening_index=55\\n' > " +
               (tmp_.path / "report.dat").string() + "\n");
    auto r = scan(config());
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(r->score, 55.0);
    EXPECT_EQ(progress_, (std::vector<std::pair<std::uint32_t, std::string>>{{2, "Real"}}));
}
