// The disk-encryption, SELinux and AppArmor probes against the real tools: LUKS1 and LUKS2
// headers written by cryptsetup on image files behind real loop devices, the real dmsetup
// (no device mapper in a container kernel: it always fails) and a stub that answers for an
// open mapping, the real getenforce, and the real aa-status beside fixture sysfs counts.
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <rmm_testing/mount_ns.hpp>

#include "rmm_platform_linux/security/posture.hpp"
#include "rmm_platform_linux/security_apparmor.hpp"
#include "test_support.hpp"

namespace {

namespace pl = rmm_platform_linux;
namespace sec = rmm_platform_linux::security;
using pl::records::ApparmorStatus;
using pl::records::SelinuxStatus;
using pl::testing::TempTree;

struct ShellResult {
    int status = -1;
    std::string out;
};

ShellResult shell(const std::string& cmd) {
    ShellResult r;
    FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
    if (!p) return r;
    std::array<char, 4096> buf{};
    std::size_t n;
    while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) r.out.append(buf.data(), n);
    r.status = ::pclose(p);
    return r;
}

std::string trimmed(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
}

// The device mapper's nodes under /dev that cryptsetup and dmsetup make when they are missing
// (/dev/mapper/control, and /dev/mapper with it): whichever were not there before are removed
// at the end, so that the host's /dev is left as it was.
class DeviceMapperNodes {
  public:
    DeviceMapperNodes()
        : had_dir_(std::filesystem::exists(kDir)),
          had_control_(std::filesystem::exists(kControl)) {}
    ~DeviceMapperNodes() {
        std::error_code ec;
        if (!had_control_) std::filesystem::remove(kControl, ec);
        if (!had_dir_) std::filesystem::remove(kDir, ec);  // only when empty
    }
    DeviceMapperNodes(const DeviceMapperNodes&) = delete;
    DeviceMapperNodes& operator=(const DeviceMapperNodes&) = delete;

    static constexpr const char* kDir = "/dev/mapper";
    static constexpr const char* kControl = "/dev/mapper/control";

  private:
    bool had_dir_;
    bool had_control_;
};

// Image files formatted by cryptsetup and attached to loop devices; detached at the end.
class LoopImages {
  public:
    // Empty when loop devices or cryptsetup are not available here.
    std::string why_not() {
        if (::geteuid() != 0) return "needs root for loop devices";
        if (shell("command -v cryptsetup").status != 0) return "cryptsetup not installed";
        if (shell("command -v losetup").status != 0) return "losetup not installed";
        return {};
    }
    // Formats (when `format` is not empty: the luksFormat options) and attaches one image.
    std::string attach(const std::string& name, const std::string& format, std::string& error) {
        const auto image = (dir_.root() / (name + ".img")).string();
        auto r = shell("truncate -s 20M '" + image + "'");
        if (r.status != 0) {
            error = r.out;
            return {};
        }
        if (!format.empty()) {
            r = shell("printf pw | cryptsetup luksFormat -q --key-file - --iter-time 10 " + format +
                      " '" + image + "'");
            if (r.status != 0) {
                error = "luksFormat: " + r.out;
                return {};
            }
        }
        r = shell("losetup --find --show '" + image + "'");
        if (r.status != 0) {
            error = "losetup: " + r.out;
            return {};
        }
        loops_.push_back(trimmed(r.out));
        return loops_.back();
    }
    ~LoopImages() {
        for (const auto& l : loops_) shell("losetup -d " + l);
    }

  private:
    TempTree dir_;
    std::vector<std::string> loops_;
};

// Puts a directory of stub programs first on the agent's PATH for the test's duration.
class StubPath {
  public:
    explicit StubPath(const std::filesystem::path& dir) {
        const char* old = ::getenv("PATH");
        saved_ = old ? old : "";
        ::setenv("PATH", (dir.string() + ":" + saved_).c_str(), 1);
    }
    ~StubPath() { ::setenv("PATH", saved_.c_str(), 1); }

  private:
    std::string saved_;
};

void write_stub(const TempTree& tree, const std::string& abs, const std::string& script) {
    auto p = tree.write(abs, "#!/bin/sh\n" + script);
    ::chmod(p.c_str(), 0755);
}

TEST(DiskEncryptionLive, RealLuksHeadersOnLoopDevices) {
    // cryptsetup and the collector's firewall probe (ufw's lock) write under /run: the test
    // runs only where the tests' launcher made it private.
    RMM_SKIP_WITHOUT_NAMESPACES();
    const DeviceMapperNodes mapper_nodes;  // declared first: removed after the loops are detached
    LoopImages loops;
    if (auto why = loops.why_not(); !why.empty()) GTEST_SKIP() << why;
    std::string error;
    const auto luks1 = loops.attach("luks1", "--type luks1", error);
    if (luks1.empty()) GTEST_SKIP() << "cannot make a loop device here: " << error;
    const auto luks2 = loops.attach("luks2", "--type luks2 --pbkdf pbkdf2", error);
    ASSERT_FALSE(luks2.empty()) << error;
    const auto plain = loops.attach("plain", "", error);
    ASSERT_FALSE(plain.empty()) << error;

    TempTree root;
    std::string crypttab = "# name source key options\n\n";
    crypttab += "home " + luks1 + " none luks\n";
    crypttab += "data " + luks2 + " /etc/keys/data.key luks,discard\n";
    crypttab += "scratch " + plain + " /dev/urandom plain\n";
    crypttab += "backup UUID=ad930cc1-8e3e-4aad-83b3-3388ed436958 none\n";
    root.write("/etc/crypttab", crypttab);
    // Mapper nodes: "home" and "scratch" have one, "data" none.
    root.write("/dev/mapper/home", "");
    root.write("/dev/mapper/scratch", "");
    pl::HostContext ctx;
    ctx.root = pl::HostRoot(root.root());

    struct Want {
        const char* name;
        bool active;
        std::optional<std::string> cipher;
        std::optional<std::uint32_t> bits;
        std::optional<std::uint32_t> version;
    };
    auto check = [](const std::vector<sec::LuksDeviceInfo>& got, const std::vector<Want>& want) {
        ASSERT_EQ(got.size(), want.size());
        for (std::size_t i = 0; i < want.size(); ++i) {
            SCOPED_TRACE(want[i].name);
            EXPECT_EQ(got[i].mapper_name, want[i].name);
            EXPECT_EQ(got[i].active, want[i].active);
            EXPECT_EQ(got[i].cipher, want[i].cipher);
            EXPECT_EQ(got[i].key_size_bits, want[i].bits);
            EXPECT_EQ(got[i].version, want[i].version);
        }
    };

    // The real dmsetup cannot reach a device mapper here: no device is active, though the
    // headers are read. LUKS2 carries no "Cipher name:"/"MK bits:" lines: nothing is set; a
    // device without a LUKS header (luksDump exits non-zero) neither.
    {
        sec::LinuxSecurityCollector collector(ctx);
        auto state = collector.collect_state();
        ASSERT_TRUE(state);
        ASSERT_TRUE(state->linux_extras && state->linux_extras->luks_devices);
        check(*state->linux_extras->luks_devices,
              {{"home", false, "aes-xts-plain64", 512u, 1u},
               {"data", false, std::nullopt, std::nullopt, std::nullopt},
               {"scratch", false, std::nullopt, std::nullopt, std::nullopt},
               {"backup", false, std::nullopt, std::nullopt, std::nullopt}});
        EXPECT_FALSE(state->encryption.enabled);
        EXPECT_EQ(state->encryption.method, "luks");
        EXPECT_EQ(state->encryption.encrypted_volumes,
                  (std::vector<std::string>{"home", "data", "scratch", "backup"}));
    }

    // A device mapper that knows "home" only: "home" is open, so encryption is enabled;
    // "scratch" has a node but the mapper says no.
    TempTree stubs;
    write_stub(stubs, "/bin/dmsetup", "[ \"$1 $2\" = \"info home\" ] && exit 0\nexit 1\n");
    StubPath path(stubs.path("/bin"));
    sec::LinuxSecurityCollector collector(ctx);
    auto state = collector.collect_state();
    ASSERT_TRUE(state);
    ASSERT_TRUE(state->linux_extras && state->linux_extras->luks_devices);
    check(*state->linux_extras->luks_devices,
          {{"home", true, "aes-xts-plain64", 512u, 1u},
           {"data", false, std::nullopt, std::nullopt, std::nullopt},
           {"scratch", false, std::nullopt, std::nullopt, std::nullopt},
           {"backup", false, std::nullopt, std::nullopt, std::nullopt}});
    EXPECT_TRUE(state->encryption.enabled);
}

TEST(SecurityModulesLive, RealToolsWithoutKernelSupport) {
    if (shell("command -v getenforce && command -v aa-status").status != 0)
        GTEST_SKIP() << "getenforce or aa-status not installed";
    // The real getenforce on a kernel without SELinux prints "Disabled".
    TempTree root;
    root.write("/usr/sbin/getenforce", "");
    pl::HostContext ctx;
    ctx.root = pl::HostRoot(root.root());
    EXPECT_EQ(sec::selinux::detect_status(ctx), SelinuxStatus::Disabled);

    // The real aa-status without AppArmor in the kernel prints nothing and exits 0: not
    // JSON, so the kernel's counters under the root are read instead.
    root.write("/sys/module/apparmor/parameters/enabled", "Y\n");
    root.write("/sys/kernel/security/apparmor/profiles_enforced", "12\n");
    auto aa = pl::security::apparmor::detect_apparmor(ctx);
    EXPECT_EQ(aa.total, 12u);
    EXPECT_EQ(aa.enforced, 12u);
    EXPECT_EQ(aa.complaining, 0u);
    EXPECT_EQ(aa.status, ApparmorStatus::Enforcing);
    root.write("/sys/kernel/security/apparmor/profiles_complain", "+3\n");
    aa = pl::security::apparmor::detect_apparmor(ctx);
    EXPECT_EQ(aa.total, 15u);
    EXPECT_EQ(aa.complaining, 3u);
    EXPECT_EQ(aa.status, ApparmorStatus::Complain);
}

}  // namespace
