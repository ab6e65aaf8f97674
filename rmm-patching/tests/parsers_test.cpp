// The engines' parsers and helpers on captured outputs.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <utime.h>

#include <fstream>

#include "rmm_patching/linux_apt.hpp"
#include "rmm_patching/linux_cache.hpp"
#include "rmm_patching/linux_dnf.hpp"
#include "rmm_patching/linux_engine.hpp"
#include "rmm_patching/linux_zypper.hpp"

namespace lt = rmm_patching::linux_types;
using rmm_patching::pkgmgr::PatchSeverity;

namespace {
std::filesystem::path temp_dir(const std::string& name) {
    auto d = std::filesystem::temp_directory_path() /
             (name + "-" + std::to_string(::getpid()) + "-" +
              ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(d);
    std::filesystem::create_directories(d);
    return d;
}
void write(const std::filesystem::path& p, const std::string& text) {
    std::ofstream(p, std::ios::binary) << text;
}
}  // namespace

TEST(AptParse, UpgradableListTable) {
    const std::string out =
        "Listing... Done\n"
        "WARNING: apt does not have a stable CLI interface. Use with caution in scripts.\n"
        "N: There is 1 additional version.\r\n"
        "openssl/jammy-updates,jammy-security 3.0.2-0ubuntu1.15 amd64 [upgradable from: "
        "3.0.2-0ubuntu1.14]\n"
        "libc6:i386/jammy-updates 2.35-0ubuntu3.7 i386 [upgradable from: 2.35-0ubuntu3.6]\n"
        "pkg/bookworm-security,bookworm 1.1 all [upgradable from: 1.0]\n"
        "tool/bookworm 2.0 all [upgradable from: 1.9 ]\n"
        "odd/some-suite 2.0 all [upgradable from: 1.9]\n"
        "garbage line\n";
    const auto e = rmm_patching::linux_engine::parse_upgradable(out);
    ASSERT_EQ(e.size(), 5u);
    EXPECT_EQ(e[0], (lt::AptUpgradable{"openssl", "3.0.2-0ubuntu1.15", "3.0.2-0ubuntu1.14", "amd64",
                                       "jammy-updates,jammy-security", lt::AptChannel::Updates}));
    EXPECT_EQ(e[1].pkg, "libc6");
    EXPECT_EQ(e[2].channel, lt::AptChannel::Security);
    EXPECT_EQ(e[3].curv, "1.9");
    EXPECT_EQ(e[3].channel, lt::AptChannel::Stable);
    EXPECT_EQ(e[4].channel, lt::AptChannel::Other);

    const auto info = rmm_patching::linux_engine::to_patch_info(e[0], {});
    EXPECT_EQ(info.title, "openssl 3.0.2-0ubuntu1.14 \u2192 3.0.2-0ubuntu1.15");
    EXPECT_EQ(info.description,
              "apt channel: jammy-updates,jammy-security (updates) \u2014 arch amd64");
    EXPECT_EQ(info.severity, PatchSeverity::Medium);
    EXPECT_FALSE(info.reboot_required);
    EXPECT_EQ(rmm_patching::linux_engine::to_patch_info(e[2], {}).severity, PatchSeverity::High);
    EXPECT_EQ(rmm_patching::linux_engine::to_patch_info(e[3], {}).severity, PatchSeverity::Low);
}

TEST(AptParse, ChannelAndRebootRules) {
    struct {
        const char* suite;
        lt::AptChannel want;
    } channels[] = {{"jammy-security", lt::AptChannel::Security},
                    {"Debian-Security:12/stable-security", lt::AptChannel::Security},
                    {"stable,jammy-backports", lt::AptChannel::Backports},
                    {"jammy-proposed", lt::AptChannel::Proposed},
                    {"noble", lt::AptChannel::Stable},
                    {"now", lt::AptChannel::Other}};
    for (const auto& c : channels) EXPECT_EQ(lt::classify(c.suite), c.want) << c.suite;

    auto entry = [](std::string pkg) {
        return lt::AptUpgradable{std::move(pkg), "2",        "1",
                                 "amd64",        "bookworm", lt::AptChannel::Stable};
    };
    using rmm_patching::linux_engine::to_patch_info;
    EXPECT_TRUE(to_patch_info(entry("linux-image-generic"), {}).reboot_required);
    EXPECT_TRUE(to_patch_info(entry("base-files"), {}).reboot_required);
    EXPECT_FALSE(to_patch_info(entry("base-files-extra"), {}).reboot_required);
    EXPECT_TRUE(to_patch_info(entry("openssl"), {"openssl:amd64"}).reboot_required);
    EXPECT_TRUE(to_patch_info(entry("openssl"), {"openssl"}).reboot_required);
    EXPECT_FALSE(to_patch_info(entry("openssl"), {"openssl-dev"}).reboot_required);
}

TEST(AptFailure, ClassifierTableAndJson) {
    using rmm_patching::linux_apt::classify_apt_failure;
    const auto locked = classify_apt_failure(
        100,
        "E: Could not get lock /var/lib/dpkg/lock-frontend. It is held by process 4242 "
        "(unattended-upgr)");
    EXPECT_EQ(
        lt::to_json(locked),
        R"({"kind":"DpkgLocked","detail":{"holder_pid":4242,"holder_comm":"unattended-upgr"}})");
    EXPECT_EQ(lt::to_json(classify_apt_failure(100, "E: Could not get lock /var/lib/dpkg/lock")),
              R"({"kind":"DpkgLocked","detail":{"holder_pid":null,"holder_comm":null}})");
    EXPECT_EQ(lt::to_json(classify_apt_failure(
                  100, "E: dpkg was interrupted, you must manually run 'dpkg --configure -a'")),
              R"({"kind":"DpkgNeedsConfigure"})");
    EXPECT_EQ(
        lt::to_json(classify_apt_failure(100, "Err: Could not resolve 'deb.x'")),
        R"({"kind":"CacheUpdateFailed","detail":{"exit_code":100,"stderr_snippet":"Err: Could not resolve 'deb.x'"}})");
    EXPECT_TRUE(std::holds_alternative<lt::Other>(
        classify_apt_failure(100, "Temporary failure resolving 'deb.x'")));

    using rmm_patching::linux_apt::truncate_snippet;
    EXPECT_EQ(truncate_snippet(std::string(600, 'a')), std::string(500, 'a') + "\u2026");
    std::string two_byte;
    for (int i = 0; i < 300; ++i) two_byte += "\u00e9";
    EXPECT_EQ(truncate_snippet(two_byte), two_byte + "\u2026");
    EXPECT_EQ(truncate_snippet("  short  "), "  short  ");
}

TEST(AptCache, UpdatesConfAndStampAge) {
    const auto dir = temp_dir("apt-cache");
    using rmm_patching::linux_cache::load_max_age_from_conf;
    struct {
        const char* text;
        std::uint64_t want;
    } confs[] = {
        {"apt_cache_max_age_seconds = \"3600\"\n", 3600},
        {"apt_cache_max_age_seconds=abc\nother=1\napt_cache_max_age_seconds=7200\n", 7200},
        {"# apt_cache_max_age_seconds=5\n", 21600},
        {"apt_cache_max_age_seconds=+60\r\n", 60},
        {"apt_cache_max_age_seconds=-60\napt_cache_max_age_seconds=+\n", 21600},
        {"apt_cache_max_age_seconds='5'\n", 21600},
        {"apt_cache_max_age_seconds=0\n", 0},
    };
    for (const auto& c : confs) {
        write(dir / "updates.conf", c.text);
        EXPECT_EQ(load_max_age_from_conf(dir / "updates.conf"), c.want) << c.text;
    }
    EXPECT_EQ(load_max_age_from_conf(dir / "missing.conf"), 21600u);
    // A conf that never ends (here a link to /dev/zero) is read only so far: the default.
    std::filesystem::create_symlink("/dev/zero", dir / "endless.conf");
    EXPECT_EQ(load_max_age_from_conf(dir / "endless.conf"), 21600u);

    using namespace rmm_patching::linux_cache;
    const auto stamp = dir / "stamp";
    write(stamp, "");
    const auto now = std::chrono::system_clock::now();
    const auto mtime = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch());
    struct utimbuf times {};
    times.actime = times.modtime = static_cast<time_t>(mtime.count() - 100);
    ASSERT_EQ(::utime(stamp.c_str(), &times), 0);
    const auto at = std::chrono::system_clock::time_point(mtime);
    EXPECT_TRUE(std::holds_alternative<Fresh>(evaluate_at(stamp, 100, at)));
    const auto stale = evaluate_at(stamp, 99, at);
    ASSERT_TRUE(std::holds_alternative<Stale>(stale));
    EXPECT_EQ(std::get<Stale>(stale).age_s, 100u);
    EXPECT_EQ(std::get<Fresh>(evaluate_at(stamp, 0, at - std::chrono::seconds(500))).age_s, 0u);
    EXPECT_TRUE(std::holds_alternative<Unknown>(evaluate_at(dir / "none", 100, at)));
    std::filesystem::remove_all(dir);
}

TEST(RebootFiles, ProbeAndParse) {
    const auto dir = temp_dir("reboot");
    EXPECT_EQ(rmm_patching::linux_reboot::parse_pkgs(" b\n\na\nb\r\n"),
              (std::vector<std::string>{"a", "b"}));
    auto s = rmm_patching::linux_reboot::probe_at(dir / "marker", dir / "pkgs");
    EXPECT_FALSE(s.required);
    EXPECT_TRUE(s.pkgs.empty());
    write(dir / "marker", "");
    write(dir / "pkgs", "libc6\n");
    s = rmm_patching::linux_reboot::probe_at(dir / "marker", dir / "pkgs");
    EXPECT_TRUE(s.required);
    EXPECT_EQ(s.pkgs, std::vector<std::string>{"libc6"});
    std::filesystem::remove_all(dir);
}

TEST(DnfParse, CheckUpdateAndAdvisories) {
    using namespace rmm_patching::linux_dnf;
    const std::string out =
        "Last metadata expiration check: 0:01:02 ago.\n"
        "\n"
        "kernel.x86_64  5.14.0-427.el9  baseos\n"
        "python3-libs.noarch 3.9.18-3.el9 appstream\r\n"
        "foo.unknownarch 1.0 repo\n"
        "foo 1.0 repo\n"
        ".x86_64 1.0 repo\n"
        "Security: kernel-core 1 x\n"
        "Obsoleting Packages\n"
        "bar.x86_64 1.0 repo\n";
    EXPECT_EQ(parse_check_update(out),
              (std::vector<DnfUpdate>{{"kernel", "x86_64", "5.14.0-427.el9", "baseos"},
                                      {"python3-libs", "noarch", "3.9.18-3.el9", "appstream"}}));
    const auto adv = parse_updateinfo_security(
        "RHSA-2024:1 Important/Sec. kernel-5.14.0-427.el9.x86_64\n"
        "RHSA-2024:2 Critical/Sec. kernel-5.14.0-427.el9.x86_64\n"
        "RHBA-2024:3 bugfix kernel-5.14.0-427.el9.x86_64\n"
        "RHSA-2024:4 Low/Sec. kernel-core-5.14.0-427.el9.x86_64\n"
        "VTSA-2024:5 security openssl-3.0-1.noarch\n");
    ASSERT_EQ(adv.size(), 4u);
    EXPECT_EQ(severity_for("kernel", adv), PatchSeverity::Critical);
    EXPECT_EQ(severity_for("kernel-core", adv), PatchSeverity::Low);
    EXPECT_EQ(severity_for("openssl", adv), PatchSeverity::High);
    EXPECT_EQ(severity_for("python3-libs", adv), std::nullopt);

    const auto info = to_patch_info({"glibc", "x86_64", "2.34-1", "baseos"}, adv, true);
    EXPECT_EQ(info.title, "glibc \u2192 2.34-1");
    EXPECT_EQ(info.description, "dnf repo: baseos \u2014 arch x86_64");
    EXPECT_TRUE(info.reboot_required);
    EXPECT_EQ(info.severity, PatchSeverity::Medium);
    EXPECT_FALSE(to_patch_info({"glibc", "x86_64", "2", "b"}, adv, false).reboot_required);
    EXPECT_FALSE(to_patch_info({"openssl", "x86_64", "2", "b"}, adv, true).reboot_required);

    EXPECT_EQ(truncate_snippet("  x  "), "x");
    EXPECT_EQ(truncate_snippet(std::string(450, 'b')), std::string(400, 'b') + "\u2026");
}

TEST(ZypperParse, ListUpdatesTable) {
    using namespace rmm_patching::linux_zypper;
    const std::string out =
        "Loading repository data...\n"
        "Reading installed packages...\n"
        "S | Repository  | Name    | Current Version | Available Version | Arch\n"
        "--+-------------+---------+-----------------+-------------------+-------\n"
        "v | Main Update | openssl | 1.1.1l          | 1.1.1w            | x86_64\n"
        "i | Main Update | other   | 1               | 2                 | x86_64\n"
        "v | Main        | short\n";
    EXPECT_EQ(parse_list_updates(out),
              (std::vector<ZypperUpdate>{{"openssl", "1.1.1w", "x86_64", "Main Update"},
                                         {"short", "", "", "Main"}}));
    EXPECT_EQ(parse_list_updates("s | NAME | Available version | ARCH\nv | a | 2 | noarch\n"),
              (std::vector<ZypperUpdate>{{"a", "2", "noarch", ""}}));
    EXPECT_TRUE(parse_list_updates("S | Name | Available Version\nv | a | 2\n").empty());
    const auto info = to_patch_info({"kernel-default", "6.4", "x86_64", ""}, true);
    EXPECT_EQ(info.description, "zypper repo:  \u2014 arch x86_64");
    EXPECT_EQ(info.title, "kernel-default \u2192 6.4");
    EXPECT_TRUE(info.reboot_required);
    EXPECT_EQ(info.severity, PatchSeverity::Medium);
}
