// The host's package-manager detection: os-release ids, then the program probes.
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "rmm_platform_linux/package_manager.hpp"

namespace fs = std::filesystem;
using namespace rmm_platform_linux::package_manager;
using K = PackageManager;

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
        EXPECT_EQ(decide(c.id, c.id_like, c.apt, c.dnf, c.zypper), c.expected);
    }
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
    // PATH unset or not UTF-8: the default search path.
    EXPECT_TRUE(binary_on_path("sh", std::nullopt));
    EXPECT_TRUE(binary_on_path("sh", "\xff:" + path));
}

TEST(Detect, ReadsOsReleaseWithFallbackAndProbes) {
    TempDir t;
    fs::create_directories(t.path() / "bin");
    t.write("bin/yum", "");
    const std::string bin = (t.path() / "bin").string();

    DetectConfig only_fallback{t.path() / "missing", t.write("usr-os-release", "ID=sles\n"), bin};
    EXPECT_EQ(detect(only_fallback), K::Zypper);

    DetectConfig nothing{t.path() / "missing", t.path() / "missing2", bin};
    EXPECT_EQ(detect(nothing), K::Dnf);  // only yum found

    DetectConfig invalid_utf8{t.write("bad", "ID=\xff\xfe\n"), t.write("good", "ID=fedora\n"), bin};
    EXPECT_EQ(detect(invalid_utf8), K::Dnf);

    DetectConfig empty_path{t.path() / "missing", t.path() / "missing2",
                            (t.path() / "none").string()};
    EXPECT_EQ(detect(empty_path), K::Apt);
}

TEST(Detect, ThisDebianHostIsApt) {
    EXPECT_EQ(detect(), K::Apt);
    EXPECT_EQ(rmm_common::to_text(detect()), "apt");
}

TEST(Detect, IdsReadIndentedAndSingleQuoted) {
    TempDir t;
    const std::string none = (t.path() / "none").string();
    DetectConfig quoted{t.write("a", "  ID='opensuse-leap'\n"), t.path() / "missing", none};
    EXPECT_EQ(detect(quoted), K::Zypper);
    DetectConfig like{t.write("b", "ID=x\nID_LIKE=\"'rhel fedora'\"\n"), t.path() / "missing",
                      none};
    EXPECT_EQ(detect(like), K::Dnf);
    // A key spaced from its "=" is not read: nothing tells, and apt is the default.
    DetectConfig spaced{t.write("c", "ID = fedora\n"), t.path() / "missing", none};
    EXPECT_EQ(detect(spaced), K::Apt);
}

}  // namespace
