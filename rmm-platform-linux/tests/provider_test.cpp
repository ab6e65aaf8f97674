// The provider builds its parts in order on every construction and forwards the patch
// manager's answers unchanged.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rmm_platform_linux/provider.hpp"
#include "test_support.hpp"

namespace rp = rmm_platform_linux;
using rmm_common::error::RmmError;

namespace {

class FakeEngine final : public rp::provider::LinuxPackageManager {
public:
    explicit FakeEngine(tl::expected<bool, RmmError> reboot) : reboot_(std::move(reboot)) {}
    rmm_patching::pkgmgr::PackageManagerKind kind() const override { return rmm_patching::pkgmgr::PackageManagerKind::Apt; }
    tl::expected<std::vector<rmm_patching::pkgmgr::PatchInfo>, RmmError> scan_available() override {
        rmm_patching::pkgmgr::PatchInfo patch;
        patch.name = "curl";
        return std::vector<rmm_patching::pkgmgr::PatchInfo>{patch};
    }
    tl::expected<std::vector<rmm_patching::pkgmgr::PatchInstallResult>, RmmError> install_patches(
        const std::vector<std::string>&) override {
        return tl::unexpected(RmmError::not_implemented("not used"));
    }
    tl::expected<bool, RmmError> pending_reboot() override { return reboot_; }

private:
    tl::expected<bool, RmmError> reboot_;
};

}  // namespace

TEST(Provider, BuildsItsPartsOnEveryConstruction) {
    std::vector<std::string> order;
    rp::provider::ProviderServices services;
    services.detect_package_manager = [&] {
        order.push_back("detect");
        return std::make_unique<FakeEngine>(true);
    };
    services.make_backup_engine = [&] {
        order.push_back("backup");
        return std::make_shared<int>(1);
    };
    rp::testing::TempTree tree;
    rp::HostContext ctx;
    ctx.root = rp::HostRoot(tree.root());
    {
        rp::provider::LinuxPlatformProvider provider(services, ctx);
        EXPECT_EQ(provider.patches().pending_reboot(), true);
        auto patches = provider.patches().scan_available();
        ASSERT_TRUE(patches);
        ASSERT_EQ(patches->size(), 1u);
        EXPECT_EQ((*patches)[0].name, "curl");
        EXPECT_NE(provider.backup_engine(), nullptr);
    }
    rp::provider::LinuxPlatformProvider again(services, ctx);
    EXPECT_EQ(order, (std::vector<std::string>{"detect", "backup", "detect", "backup"}));

    services.detect_package_manager = [] {
        return std::make_unique<FakeEngine>(tl::unexpected(RmmError::timeout("subprocess exceeded 15s")));
    };
    rp::provider::LinuxPlatformProvider failing(services, ctx);
    auto reboot = failing.patches().pending_reboot();
    ASSERT_FALSE(reboot);
    EXPECT_EQ(reboot.error(), RmmError::timeout("subprocess exceeded 15s"));
}
