// One real lynis audit of this host, its report written into a private directory.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <rmm_base/rt.hpp>

#include "rmm_compliance/lynis.hpp"
#include "rmm_compliance/runner.hpp"

namespace fs = std::filesystem;
namespace rc = rmm_compliance;

TEST(RealLynis, AuditProgressAndReportAgree) {
    char tmpl[] = "/tmp/lynis-real-XXXXXX";
    const fs::path dir = ::mkdtemp(tmpl);
    rc::runner::ScanConfig cfg;
    cfg.report_path = dir / "report.dat";
    cfg.args.insert(cfg.args.end(), {"--report-file", cfg.report_path.string(), "--log-file",
                                     (dir / "lynis.log").string()});
    auto rt = rmm_base::rt::Runtime::create();
    ASSERT_TRUE(rt);
    std::vector<std::pair<std::uint32_t, std::string>> steps;
    auto* sink = &steps;
    auto op = rc::runner::scan_lynis(cfg, [sink](std::uint32_t p, std::string s) {
        sink->push_back({p, std::move(s)});
    });
    auto r = (*rt)->block_on(std::move(op));
    ASSERT_TRUE(r) << r.error().to_string();

    std::ifstream in(cfg.report_path);
    std::stringstream ss;
    ss << in.rdbuf();
    const auto report = rc::lynis::parse_lynis_report(ss.str());
    std::size_t warnings = 0, suggestions = 0;
    std::string index;
    for (std::string line; std::getline(ss.seekg(0) ? ss : ss, line);) break;
    std::istringstream lines(ss.str());
    for (std::string line; std::getline(lines, line);) {
        if (line.starts_with("warning[]=")) ++warnings;
        if (line.starts_with("suggestion[]=")) ++suggestions;
        if (line.starts_with("hardening_index=")) index = line.substr(16);
    }
    EXPECT_GT(r->total, 0u);
    EXPECT_EQ(r->warnings, warnings);
    EXPECT_EQ(r->suggestions, suggestions);
    EXPECT_EQ(r->total, report.findings.size());
    ASSERT_TRUE(r->score);
    EXPECT_EQ(*r->score, std::stod(index));
    // Sections arrive in order, rising, and never reach 100.
    ASSERT_GT(steps.size(), 20u);
    for (std::size_t i = 1; i < steps.size(); ++i) EXPECT_GE(steps[i].first, steps[i - 1].first);
    EXPECT_LE(steps.back().first, 98u);
    EXPECT_EQ(steps.front().first, 2u);
    std::error_code ec;
    fs::remove_all(dir, ec);
}
