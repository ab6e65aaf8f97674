// Package-manager detection and the helpers the engines share.
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "rmm_patching/pkgmgr.hpp"

namespace fs = std::filesystem;
using namespace rmm_patching::pkgmgr;
using K = PackageManagerKind;

namespace {

class TempDir {
  public:
    TempDir() {
        char tmpl[] = "/tmp/pkgmgr-test-XXXXXX";
        path_ = ::mkdtemp(tmpl);
    }
    ~TempDir() { fs::remove_all(path_); }
    const fs::path& path() const { return path_; }
    fs::path write(const std::string& name, const std::string& text) const {
        fs::path p = path_ / name;
        fs::create_directories(p.parent_path());
        std::ofstream(p) << text;
        return p;
    }

  private:
    fs::path path_;
};

TEST(DecideKind, IdTableThenIdLikeTokensThenPrograms) {
    struct Case {
        const char* id;
        const char* id_like;
        bool apt, dnf, zypper;
        K expected;
    };
    const Case cases[] = {
        {"debian", "", false, true, true, K::Apt},
        {"  Ubuntu ", "", false, false, false, K::Apt},
        {"linuxmint", "ubuntu debian", false, false, false, K::Apt},
        {"pop", "", false, true, false, K::Apt},
        {"rocky", "rhel centos fedora", true, false, false, K::Dnf},
        {"amzn", "fedora", true, false, false, K::Dnf},
        {"ol", "", false, false, false, K::Dnf},
        {"opensuse-tumbleweed", "opensuse suse", true, false, false, K::Zypper},
        {"SLES", "", true, false, false, K::Zypper},
        {"mydistro", "rhel centos fedora", true, false, false, K::Dnf},
        {"", "suse", true, false, false, K::Zypper},
        {"x", "  Debian\tother", false, true, false, K::Apt},
        {"x", "sles", false, false, false, K::Zypper},
        {"", "debian-like", false, true, true, K::Dnf},  // a token matches whole only
        {"", "suse-like", false, false, true, K::Zypper},
        {"", "", true, false, true, K::Apt},
        {"", "", false, true, true, K::Dnf},
        {"", "", false, false, true, K::Zypper},
        {"", "", false, false, false, K::Apt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.id) + " / " + c.id_like);
        EXPECT_EQ(decide_kind(c.id, c.id_like, c.apt, c.dnf, c.zypper), c.expected);
    }
}

TEST(ParseOsReleaseIds, QuotesCaseAndRepeats) {
    EXPECT_EQ(parse_os_release_ids("NAME=\"Ubuntu\"\nID=\"Ubuntu\"\nVERSION_ID=\"22.04\"\n"),
              std::make_pair(std::string("Ubuntu"), std::string()));
    EXPECT_EQ(parse_os_release_ids("ID=linuxmint\r\nID_LIKE='ubuntu debian'\r\n"),
              std::make_pair(std::string("linuxmint"), std::string("ubuntu debian")));
    EXPECT_EQ(parse_os_release_ids("ID=first\nID=second\n").first, "second");
    EXPECT_EQ(parse_os_release_ids("  ID=indented  \n").first, "indented");
    EXPECT_EQ(parse_os_release_ids("ID=\"'both'\"").first, "both");
    EXPECT_EQ(parse_os_release_ids("ID='\"inner\"'").first, "\"inner\"");
    EXPECT_EQ(parse_os_release_ids("VERSION_ID=1\nPRETTY_NAME=x").first, "");
}

TEST(BinaryOnPath, ExistenceIsEnough) {
    TempDir t;
    fs::create_directories(t.path() / "a");
    fs::create_directories(t.path() / "b" / "dnf");  // a directory counts
    t.write("b/zypper", "");                         // not executable, still counts
    const std::string path = (t.path() / "a").string() + ":" + (t.path() / "b").string();
    EXPECT_TRUE(binary_on_path("dnf", path));
    EXPECT_TRUE(binary_on_path("zypper", path));
    EXPECT_FALSE(binary_on_path("apt-get", path));
}

TEST(Detect, ReadsOsReleaseWithFallbackAndProbes) {
    TempDir t;
    fs::create_directories(t.path() / "bin");
    t.write("bin/yum", "");
    const std::string bin = (t.path() / "bin").string();

    DetectConfig only_fallback{t.path() / "missing", t.write("usr-os-release", "ID=sles\n"), bin};
    EXPECT_EQ(detect_kind(only_fallback), K::Zypper);

    DetectConfig nothing{t.path() / "missing", t.path() / "missing2", bin};
    EXPECT_EQ(detect_kind(nothing), K::Dnf);  // only yum found

    DetectConfig invalid_utf8{t.write("bad", "ID=\xff\xfe\n"), t.write("good", "ID=fedora\n"), bin};
    EXPECT_EQ(detect_kind(invalid_utf8), K::Dnf);

    DetectConfig empty_path{t.path() / "missing", t.path() / "missing2",
                            (t.path() / "none").string()};
    EXPECT_EQ(detect_kind(empty_path), K::Apt);
}

TEST(Detect, ThisDebianHostIsApt) {
    EXPECT_EQ(detect_kind(), K::Apt);
    EXPECT_EQ(to_text(detect_kind()), "apt");
}

TEST(SharedHelpers, RebootHeuristicAndSeverity) {
    for (const char* yes : {"kernel", "glibc", "systemd", "dbus", "kernel-core", "glibc-common",
                            "systemd-udev", "dbus-libs"})
        EXPECT_TRUE(rpm_reboot_heuristic(yes)) << yes;
    for (const char* no : {"kernelx", "glibc2", "systemd_foo", "Kernel", "openssl", ""})
        EXPECT_FALSE(rpm_reboot_heuristic(no)) << no;
    EXPECT_EQ(severity_from_advisory(" Critical "), PatchSeverity::Critical);
    EXPECT_EQ(severity_from_advisory("Important"), PatchSeverity::High);
    EXPECT_EQ(severity_from_advisory("high"), PatchSeverity::High);
    EXPECT_EQ(severity_from_advisory("minor"), PatchSeverity::Low);
    EXPECT_EQ(severity_from_advisory(""), PatchSeverity::Medium);
    EXPECT_EQ(severity_from_advisory("moderate"), PatchSeverity::Medium);
}

TEST(SharedHelpers, DeltaResults) {
    const std::vector<std::string> names = {"kernel-core", "openssl", "same", "gone"};
    const std::vector<std::optional<std::string>> before = {"5.14.0-1", std::nullopt, "1.0", "2.0"};
    const std::vector<std::optional<std::string>> after = {"5.14.0-2", "3.0.7",
                                                           "1.0"};  // shorter list
    const std::vector<std::string> reboot = {"kernel-core-5.14.0", "openssl.x86_64"};

    auto r =
        compute_delta_results({std::nullopt, std::nullopt, names, before, after, reboot, 0, false});
    ASSERT_EQ(r.size(), 4u);
    EXPECT_TRUE(r[0].success);
    EXPECT_TRUE(r[0].reboot_required);
    EXPECT_FALSE(r[0].error);
    EXPECT_TRUE(r[1].success);
    EXPECT_TRUE(r[1].reboot_required);
    EXPECT_FALSE(r[2].success);
    EXPECT_EQ(r[2].error, "No version change detected for same");
    EXPECT_FALSE(r[3].success);
    EXPECT_FALSE(r[3].reboot_required);

    auto s = compute_delta_results(
        {std::nullopt, std::string("E: boom"), names, before, after, {}, 100, true});
    EXPECT_EQ(s[2].error, "No version change for same (exit 100): E: boom");
    EXPECT_TRUE(s[2].reboot_required);

    auto f = compute_delta_results(
        {std::string("could not start"), std::nullopt, names, before, after, reboot, 0, true});
    ASSERT_EQ(f.size(), 4u);
    for (const auto& x : f) {
        EXPECT_FALSE(x.success);
        EXPECT_FALSE(x.reboot_required);
        EXPECT_EQ(x.error, "could not start");
    }
    const std::vector<std::string> none;
    EXPECT_TRUE(
        compute_delta_results({std::nullopt, std::nullopt, none, before, after, reboot, 0, false})
            .empty());
}

}  // namespace
