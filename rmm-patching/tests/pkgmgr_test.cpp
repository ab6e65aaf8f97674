// The helpers the engines share.
#include <gtest/gtest.h>

#include "rmm_patching/pkgmgr.hpp"

using namespace rmm_patching::pkgmgr;

namespace {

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
