// Report parsing, progress steps and the normalised summary.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rmm_compliance/install.hpp"
#include "rmm_compliance/lynis.hpp"
#include "rmm_compliance/normalize.hpp"
#include "rmm_compliance/progress.hpp"
#include "rmm_compliance/scan.hpp"

namespace rc = rmm_compliance;
using rc::lynis::LynisFinding;

TEST(LynisReport, FindingLinesAndHardeningIndex) {
    const std::string text =
        "# Lynis Report\n"
        "report_version_major=1\n"
        "warning[]=|no id here|-|-|\n"
        "suggestion[]=BOOT-5122|Set a password on GRUB boot loader|-|-|\n"
        "warning[]=NETW-2705|Couldn't find 2 responsive nameservers||Check resolv.conf|\n"
        "   warning[]=FIRE-4512|Verify if there is any firewall rule active\r\n"
        "suggestion[]=PKGS-7346|Purge old packages|dpkg -l rc|apt purge|extra|more\n"
        "short[]=x\n"
        "hardening_index=64\n";
    auto r = rc::lynis::parse_lynis_report(text);
    ASSERT_EQ(r.findings.size(), 4u);
    EXPECT_EQ(r.findings[0],
              (LynisFinding{"BOOT-5122", "Set a password on GRUB boot loader", "", "", true}));
    EXPECT_EQ(r.findings[1], (LynisFinding{"NETW-2705", "Couldn't find 2 responsive nameservers",
                                           "", "Check resolv.conf", false}));
    EXPECT_EQ(
        r.findings[2],
        (LynisFinding{"FIRE-4512", "Verify if there is any firewall rule active", "", "", false}));
    EXPECT_EQ(r.findings[3],
              (LynisFinding{"PKGS-7346", "Purge old packages", "dpkg -l rc", "apt purge", true}));
    EXPECT_EQ(r.hardening_index, 64u);

    struct Case {
        const char* line;
        std::optional<std::uint32_t> index;
    };
    for (const Case& c : std::vector<Case>{{"hardening_index=64", 64u},
                                           {"hardening_index=   064", 64u},
                                           {"hardening_index=+64", 64u},
                                           {"hardening_index=", std::nullopt},
                                           {"hardening_index=-1", std::nullopt},
                                           {"hardening_index=4294967296", std::nullopt},
                                           {"hardening_index=4294967295", 4294967295u}}) {
        // A later line replaces an earlier one either way.
        auto rr = rc::lynis::parse_lynis_report(std::string("hardening_index=7\n") + c.line);
        EXPECT_EQ(rr.hardening_index, c.index) << c.line;
    }
    auto empty = rc::lynis::parse_lynis_report("");
    EXPECT_TRUE(empty.findings.empty());
    EXPECT_FALSE(empty.hardening_index);
}

TEST(LynisProgress, SectionLinesRiseToTheCap) {
    rc::progress::ProgressTracker t;
    EXPECT_FALSE(t.observe("[+]"));
    EXPECT_FALSE(t.observe("  [+]    "));
    EXPECT_FALSE(t.observe("[*] Something"));
    EXPECT_FALSE(t.observe("- Checking [+] later"));
    auto first = t.observe("   [+]   Boot and services  ");
    ASSERT_TRUE(first);
    EXPECT_EQ(first->first, 2u);
    EXPECT_EQ(first->second, "Boot and services");
    std::vector<std::uint32_t> seen{first->first};
    for (int i = 2; i <= 50; ++i) {
        auto p = t.observe("[+] Section " + std::to_string(i));
        ASSERT_TRUE(p);
        EXPECT_GE(p->first, seen.back());
        seen.push_back(p->first);
    }
    EXPECT_EQ(seen[1], 4u);
    EXPECT_EQ(seen[2], 7u);
    EXPECT_EQ(seen[20], 50u);
    EXPECT_EQ(seen[40], 97u);
    for (std::size_t i = 41; i < seen.size(); ++i) EXPECT_EQ(seen[i], 98u);
}

TEST(ComplianceSummary, OrderCountsScoreAndRemediation) {
    rc::lynis::LynisReport report;
    report.findings = {{"W1", "warn one", "d1", "s1", false},
                       {"S1", "sugg one", "details only", "", true},
                       {"W2", "warn two", "", "", false},
                       {"S2", "sugg two", "", "fix", true},
                       {"S3", "sugg three", "", "", true}};
    report.hardening_index = 250;
    auto s = rc::normalize::normalize_lynis(report);
    EXPECT_EQ(s.total, 5u);
    EXPECT_EQ(s.warnings, 2u);
    EXPECT_EQ(s.suggestions, 3u);
    EXPECT_EQ(s.score, 250.0);
    EXPECT_EQ(s.benchmark, "lynis");
    ASSERT_EQ(s.findings.size(), 5u);
    EXPECT_EQ(s.findings[0].id, "W1");
    EXPECT_EQ(s.findings[0].remediation, "s1");
    EXPECT_EQ(s.findings[0].severity, rc::normalize::FindingSeverity::High);
    EXPECT_EQ(s.findings[0].status, rc::normalize::FindingStatus::Warning);
    EXPECT_EQ(s.findings[1].remediation, "details only");
    EXPECT_EQ(s.findings[1].severity, rc::normalize::FindingSeverity::Low);
    EXPECT_EQ(s.findings[1].status, rc::normalize::FindingStatus::Suggestion);
    EXPECT_EQ(s.findings[2].remediation, "");
    EXPECT_EQ(s.findings[4].evidence, "{}");

    rc::lynis::LynisReport zero;
    zero.hardening_index = 0;
    EXPECT_EQ(rc::normalize::normalize_lynis(zero).score, 0.0);
    auto none = rc::normalize::normalize_lynis({});
    EXPECT_FALSE(none.score);
    EXPECT_EQ(none.total, 0u);

    // On the wire: severity and status texts, no grade, score 0 without an index; stamped on
    // the clock handed in.
    const rmm_agent_api::ManualClock clock;
    auto ev = rc::scan::report_event("scan-1", "lynis", 3, s, clock);
    ASSERT_TRUE(ev.timestamp);
    EXPECT_EQ(ev.timestamp->seconds, clock.unix_seconds());
    EXPECT_EQ(ev.status, "completed");
    EXPECT_EQ(ev.findings[0].severity, "high");
    EXPECT_EQ(ev.findings[0].category, "warning");
    EXPECT_EQ(ev.findings[1].severity, "low");
    EXPECT_EQ(ev.findings[1].category, "suggestion");
    EXPECT_EQ(ev.profile, "");
    EXPECT_EQ(ev.finding_count, 5u);
    auto failed = rc::scan::failed_event("scan-1", "lynis", 1, "unavailable",
                                         "lynis is not installed", clock);
    ASSERT_TRUE(failed.timestamp);
    EXPECT_EQ(failed.timestamp->seconds, clock.unix_seconds());
    EXPECT_EQ(failed.benchmark, "lynis");
    EXPECT_EQ(failed.score, 0.0);
    EXPECT_EQ(failed.error_message, "lynis is not installed");
}

TEST(LynisInstall, ArgumentVectors) {
    using rc::install::Argv;
    using rc::install::PackageManager;
    EXPECT_EQ(rc::install::install_argv(PackageManager::Apt, "lynis"),
              (Argv{"apt-get", {"install", "-y", "lynis"}}));
    EXPECT_EQ(rc::install::install_argv(PackageManager::Dnf, "lynis"),
              (Argv{"dnf", {"install", "-y", "lynis"}}));
    EXPECT_EQ(rc::install::install_argv(PackageManager::Zypper, "lynis"),
              (Argv{"zypper", {"--non-interactive", "install", "lynis"}}));
}
