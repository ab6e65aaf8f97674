// Real lynis audits of this host in a bounded world (a default profile laid over the host's
// in private mount and network namespaces, and a program directory, which keep the audit's
// work independent of the host's size), reports in private directories.
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <rmm_base/rt.hpp>
#include <rmm_protocol/codec.hpp>
#include <rmm_protocol/command_envelope.hpp>
#include <rmm_testing/lynis_world.hpp>
#include <rmm_testing/mount_ns.hpp>
#include <rmm_testing/own_session.hpp>

#include "rmm_compliance/lynis.hpp"
#include "rmm_compliance/runner.hpp"
#include "rmm_compliance/scan.hpp"

namespace fs = std::filesystem;
namespace rc = rmm_compliance;
using namespace std::chrono_literals;

namespace {

// A whole bounded audit starts about 5,100 short processes, one after another (40 to 70 s at
// load 47 to 75 on 8 cores); the deadline is many times that, for a machine loaded to five
// times its cores. The binary's CTest time-out (rmm-compliance/CMakeLists.txt) lies
// above each test's longest wait.
constexpr auto kDeadline = 1200s;
// An audit of the kernel checks alone: about 800 processes (13 s at load 70).
constexpr auto kGroupDeadline = 300s;
constexpr const char* kNsVar = "RMM_LYNIS_TEST_NS";

// Before any thread exists: continue inside a private mount namespace, and there in a
// network namespace of its own (lynis then sees one loopback interface, not the host's).
const int kReexec = (rmm_testing::reexec_in_private_mount_ns(kNsVar),
                     ::getenv(kNsVar) != nullptr ? ::unshare(CLONE_NEWNET) : 0);
// The audits' processes in a scheduling group of their own, not behind the busy tasks of the
// tests CTest runs beside this one (see own_session.hpp).
const bool kOwnSession = rmm_testing::enter_own_session();

std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

class RealLynis : public ::testing::Test {
  protected:
    void SetUp() override {
        if (::getenv(kNsVar) == nullptr)
            GTEST_SKIP() << "the bounded profile needs a private mount namespace: "
                         << rmm_testing::mount_ns_unavailable().value_or(
                                "this binary could not re-execute in one");
        char tmpl[] = "/tmp/lynis-real-XXXXXX";
        dir_ = ::mkdtemp(tmpl);
        world_ = rmm_testing::LynisWorld::create(dir_ / "world");
        ASSERT_EQ(::mount(world_.profile.c_str(), rmm_testing::LynisWorld::kDefaultProfile, nullptr,
                          MS_BIND, nullptr),
                  0)
            << std::strerror(errno);
        // What the audit's package-manager queries write (dnf's logs and cache, rpm's database
        // under the home directory) stays in this namespace.
        ASSERT_EQ(rmm_testing::mount_writable_overlay(rmm_testing::LynisWorld::kWrittenTree,
                                                      (dir_ / "layers").string()),
                  0)
            << "overlay over " << rmm_testing::LynisWorld::kWrittenTree << ": "
            << std::strerror(errno);
        overlaid_ = true;
        ::setenv("HOME", world_.home.c_str(), 1);
    }
    void TearDown() override {
        if (dir_.empty()) return;
        if (overlaid_) {
            ::umount2(rmm_testing::LynisWorld::kWrittenTree, MNT_DETACH);
            ::umount2((dir_ / "layers").c_str(), MNT_DETACH);
        }
        ::umount2(rmm_testing::LynisWorld::kDefaultProfile, MNT_DETACH);
        if (HasFailure()) return;  // the log stays for the failure's reader
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    // The runner's settings for the bounded world; report and log in the test's directory.
    rc::runner::ScanConfig config() const {
        rc::runner::ScanConfig cfg;
        cfg.path_env = world_.path_env();
        cfg.report_path = dir_ / "report.dat";
        cfg.run_limit = kDeadline;
        cfg.args.insert(cfg.args.end(), {"--report-file", cfg.report_path.string(), "--log-file",
                                         (dir_ / "lynis.log").string()});
        return cfg;
    }
    std::string deadline_note() const {
        return "the bounded lynis audit did not finish within " +
               std::to_string(kDeadline.count()) + " s; its log: " + (dir_ / "lynis.log").string();
    }

    fs::path dir_;
    rmm_testing::LynisWorld world_;
    bool overlaid_ = false;
};

TEST_F(RealLynis, AuditProgressAndReportAgree) {
    const auto cfg = config();
    auto rt = rmm_base::rt::Runtime::create();
    ASSERT_TRUE(rt);
    std::vector<std::pair<std::uint32_t, std::string>> steps;
    auto* sink = &steps;
    auto op = rc::runner::scan_lynis(cfg, [sink](std::uint32_t p, std::string s) {
        sink->push_back({p, std::move(s)});
    });
    auto r = (*rt)->block_on(std::move(op));
    ASSERT_TRUE(r) << r.error().to_string() << " (" << deadline_note() << ")";

    const std::string text = read(cfg.report_path);
    const auto report = rc::lynis::parse_lynis_report(text);
    std::size_t warnings = 0, suggestions = 0;
    std::string index;
    std::istringstream lines(text);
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
    // The bounded world was in force: its programs only, no plugin, the skipped checks
    // skipped.
    EXPECT_NE(text.find("\nbinary_paths=" + world_.path_env() + "\n"), std::string::npos);
    EXPECT_EQ(text.find("plugin_enabled"), std::string::npos);
    EXPECT_EQ(read(dir_ / "lynis.log").find("Performing test ID HOME-9310"), std::string::npos);
    // Sections arrive in order, rising, and never reach 100.
    ASSERT_GT(steps.size(), 20u);
    for (std::size_t i = 1; i < steps.size(); ++i) EXPECT_GE(steps[i].first, steps[i - 1].first);
    EXPECT_LE(steps.back().first, 98u);
    EXPECT_EQ(steps.front().first, 2u);
}

// Why the agent runs one scan at a time: two lynis audits at once share the report file (the
// later one empties it at its start, then both write into it) and clear each other's
// instance lock, so neither report is one audit's.
TEST_F(RealLynis, TwoAuditsAtOnceMixTheirReports) {
    auto cfg = config();
    cfg.args.insert(cfg.args.end(), {"--tests-from-group", "kernel"});
    cfg.run_limit = kGroupDeadline;
    auto rt = rmm_base::rt::Runtime::create({.worker_threads = 2, .blocking_threads = 1});
    ASSERT_TRUE(rt);
    using Outcome = tl::expected<rc::normalize::ScanSummary, rc::runner::ScanError>;
    auto both = [&]() -> boost::asio::awaitable<std::pair<Outcome, Outcome>> {
        auto ex = co_await boost::asio::this_coro::executor;
        auto first = rmm_base::rt::spawn(ex, rc::runner::scan_lynis(cfg, nullptr));
        auto second = rmm_base::rt::spawn(ex, rc::runner::scan_lynis(cfg, nullptr));
        auto a = co_await first.join();
        auto b = co_await second.join();
        co_return std::make_pair(std::move(*a), std::move(*b));
    };
    auto [a, b] = (*rt)->block_on(both());
    const std::string text = read(cfg.report_path);
    std::size_t ends = 0;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);)
        if (line.starts_with("report_datetime_end=")) ++ends;
    // Both audits ended into one file: it holds the ends of two runs and the start of one.
    EXPECT_EQ(ends, 2u) << "logs in " << dir_.string();
    ASSERT_TRUE(a && b);

    // One audit alone writes one end, and fewer findings than the mixed file gave.
    auto alone = (*rt)->block_on(rc::runner::scan_lynis(cfg, nullptr));
    ASSERT_TRUE(alone) << alone.error().to_string();
    std::size_t alone_ends = 0;
    std::istringstream again(read(cfg.report_path));
    for (std::string line; std::getline(again, line);)
        if (line.starts_with("report_datetime_end=")) ++alone_ends;
    EXPECT_EQ(alone_ends, 1u);
    EXPECT_GT(alone->total, 0u);
    EXPECT_LT(alone->total, std::max(a->total, b->total));
}

// Keeps every published event.
class Events final : public rmm_agent_api::EventPublisher {
  public:
    boost::asio::awaitable<tl::expected<void, rmm_agent_api::PublishError>> publish(
        std::string subject, rmm_agent_api::Bytes payload) override {
        auto ev = rmm_protocol::codec::decode<rmm_protocol::AgentEvent>(payload);
        std::lock_guard lk(mu_);
        if (ev) events_.push_back({std::move(subject), std::move(*ev)});
        co_return tl::expected<void, rmm_agent_api::PublishError>{};
    }
    std::int64_t max_payload() const override { return 1 << 20; }
    std::vector<rmm_protocol::ComplianceReportEvent> reports() const {
        std::lock_guard lk(mu_);
        std::vector<rmm_protocol::ComplianceReportEvent> out;
        for (const auto& [s, e] : events_)
            if (const auto* r = std::get_if<rmm_protocol::ComplianceReportEvent>(&*e.event))
                out.push_back(*r);
        return out;
    }
    std::vector<std::string> progress_scans() const {
        std::lock_guard lk(mu_);
        std::vector<std::string> out;
        for (const auto& [s, e] : events_)
            if (const auto* p = std::get_if<rmm_protocol::ComplianceProgressEvent>(&*e.event))
                out.push_back(p->scan_id);
        return out;
    }

  private:
    mutable std::mutex mu_;
    std::vector<std::pair<std::string, rmm_protocol::AgentEvent>> events_;
};

TEST_F(RealLynis, EveryScannerTextStartsAnAuditAndIsCarried) {
    auto rt = rmm_base::rt::Runtime::create();
    ASSERT_TRUE(rt);
    auto events = std::make_shared<Events>();
    rc::scan::ComplianceConfig cfg;
    cfg.install.path_env = world_.path_env();
    cfg.scan = config();
    // Three audits one after another: the kernel checks only, each still a full lynis run.
    cfg.scan.args.insert(cfg.scan.args.end(), {"--tests-from-group", "kernel"});
    cfg.scan.run_limit = kGroupDeadline;
    rmm_agent_api::Subjects subjects{"t1", "a1"};
    cfg.link = std::make_shared<rmm_agent_api::LinkSlot>();
    cfg.link->set(std::make_shared<rmm_agent_api::LinkPublisher>(events, subjects));
    rmm_agent_api::HandlerRegistry registry;
    rc::scan::register_handlers(registry, cfg);
    rmm_agent_api::ManualClock clock{std::chrono::system_clock::now()};

    const std::vector<std::string> scanners = {"Lynis", " ", "openscap"};
    for (std::size_t i = 0; i < scanners.size(); ++i) {
        rmm_protocol::CommandEnvelope env;
        env.correlation_id = "envelope";
        env.command =
            rmm_protocol::CmdComplianceScan{"scan-" + std::to_string(i), scanners[i], "", ""};
        auto body = [&]() -> boost::asio::awaitable<rmm_protocol::CommandReply> {
            auto ex = co_await boost::asio::this_coro::executor;
            rmm_agent_api::CommandContext ctx{env, ex, *events, subjects, clock};
            auto op = (*registry.find(1800))(ctx);
            auto reply = co_await std::move(op);
            co_return reply;
        };
        auto op = body();
        const auto reply = (*rt)->block_on(std::move(op));
        EXPECT_EQ(reply.status, 3) << reply.error_code << " " << reply.error_message;
        EXPECT_EQ(reply.correlation_id, "scan-" + std::to_string(i));
    }
    const auto deadline = std::chrono::steady_clock::now() + 3 * kGroupDeadline;
    while (events->reports().size() < scanners.size() &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(200ms);
    const auto reports = events->reports();
    ASSERT_EQ(reports.size(), scanners.size())
        << "three audits of the kernel checks did not finish within "
        << (3 * kGroupDeadline).count() << " s; logs in " << dir_.string();
    for (std::size_t i = 0; i < scanners.size(); ++i) {
        EXPECT_EQ(reports[i].scan_id, "scan-" + std::to_string(i));
        EXPECT_EQ(reports[i].status, "completed") << reports[i].error_message;
        EXPECT_EQ(reports[i].scanner, scanners[i]);
        EXPECT_EQ(reports[i].benchmark, "lynis");
    }
    const auto progress = events->progress_scans();
    for (std::size_t i = 0; i < scanners.size(); ++i)
        EXPECT_NE(std::find(progress.begin(), progress.end(), "scan-" + std::to_string(i)),
                  progress.end());
}

}  // namespace
