// The compliance-scan command through the handler registry: reply, events and order.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <boost/asio/co_spawn.hpp>

#include <rmm_agent_api/context.hpp>
#include <rmm_agent_api/time_source.hpp>
#include <rmm_base/log.hpp>
#include <rmm_base/rt.hpp>
#include <rmm_protocol/codec.hpp>
#include <rmm_protocol/command_envelope.hpp>

#include "rmm_compliance/module.hpp"
#include "rmm_compliance/scan.hpp"

namespace fs = std::filesystem;
namespace rc = rmm_compliance;
namespace asio = boost::asio;
using rmm_protocol::AgentEvent;

namespace {

class RecordingPublisher final : public rmm_agent_api::EventPublisher {
  public:
    asio::awaitable<tl::expected<void, rmm_agent_api::PublishError>> publish(
        std::string subject, rmm_agent_api::Bytes payload) override {
        std::lock_guard lk(mu_);
        sent_.push_back({std::move(subject), std::move(payload)});
        co_return tl::expected<void, rmm_agent_api::PublishError>{};
    }
    std::int64_t max_payload() const override { return 1 << 20; }
    std::vector<std::pair<std::string, AgentEvent>> events() const {
        std::lock_guard lk(mu_);
        std::vector<std::pair<std::string, AgentEvent>> out;
        for (const auto& [s, b] : sent_)
            out.push_back({s, rmm_protocol::codec::decode<AgentEvent>(b).value()});
        return out;
    }
    std::size_t reports() const {
        std::size_t n = 0;
        for (const auto& [s, e] : events()) n += s.ends_with(".compliance_report") ? 1 : 0;
        return n;
    }

  private:
    mutable std::mutex mu_;
    std::vector<std::pair<std::string, rmm_agent_api::Bytes>> sent_;
};

struct TempDir {
    fs::path path;
    TempDir() {
        char tmpl[] = "/tmp/compliance-scan-XXXXXX";
        path = ::mkdtemp(tmpl);
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

class ScanCommand : public ::testing::Test {
  protected:
    void SetUp() override {
        auto rt = rmm_base::rt::Runtime::create();
        ASSERT_TRUE(rt);
        rt_ = std::move(*rt);
        cfg_.install.path_env = bin_.string();
        cfg_.scan.path_env = bin_.string();
        cfg_.scan.report_path = tmp_.path / "report.dat";
        cfg_.link = std::make_shared<rmm_agent_api::LinkSlot>();
        cfg_.link->set(std::make_shared<rmm_agent_api::LinkPublisher>(publisher_, subjects_));
        rc::scan::register_handlers(registry_, cfg_);
        fs::create_directories(bin_);
    }
    rmm_protocol::CommandReply send(std::string scan_id, std::string scanner) {
        rmm_protocol::CommandEnvelope env;
        env.correlation_id = "envelope-corr";
        env.command =
            rmm_protocol::CmdComplianceScan{std::move(scan_id), std::move(scanner), "cis", "{}"};
        auto body = [this, &env]() -> asio::awaitable<rmm_protocol::CommandReply> {
            auto ex = co_await asio::this_coro::executor;
            RecordingPublisher unused;
            rmm_agent_api::CommandContext ctx{env, ex, unused, subjects_, clock_};
            const auto* h = registry_.find(1800);
            auto op = (*h)(ctx);
            auto reply = co_await std::move(op);
            co_return reply;
        };
        auto op = body();
        return rt_->block_on(std::move(op));
    }
    bool wait_reports(std::size_t n) {
        for (int i = 0; i < 300 && publisher_->reports() < n; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return publisher_->reports() >= n;
    }

    // A stub lynis that enters two sections and leaves a report.
    void stub_lynis(const std::string& extra = "") {
        std::ofstream(bin_ / "lynis")
            << "#!/bin/sh\n"
            << extra << "echo '[+] Boot'\necho '[+] Kernel'\n"
            << "printf 'warning[]=K-1|Kernel old|-|-|\\nhardening_index=70\\n' > "
            << (tmp_.path / "report.dat").string() << "\n";
        ::chmod((bin_ / "lynis").c_str(), 0755);
    }
    std::vector<rmm_protocol::ComplianceReportEvent> report_events() const {
        std::vector<rmm_protocol::ComplianceReportEvent> out;
        for (const auto& [subject, ev] : publisher_->events())
            if (const auto* r = std::get_if<rmm_protocol::ComplianceReportEvent>(&*ev.event))
                out.push_back(*r);
        return out;
    }

    TempDir tmp_;
    fs::path bin_ = tmp_.path / "bin";
    rc::scan::ComplianceConfig cfg_;
    // The scans' own clock, for the tests that set it (it outlives the runtime's tasks).
    rmm_agent_api::ManualClock scan_clock_{std::chrono::system_clock::now()};
    std::unique_ptr<rmm_base::rt::Runtime> rt_;
    rmm_agent_api::HandlerRegistry registry_;
    std::shared_ptr<RecordingPublisher> publisher_ = std::make_shared<RecordingPublisher>();
    rmm_agent_api::Subjects subjects_{"t1", "a1"};
    rmm_agent_api::ManualClock clock_{std::chrono::system_clock::now()};
};

}  // namespace

TEST_F(ScanCommand, EveryScannerTextRunsLynisAndIsCarriedAsGiven) {
    stub_lynis();
    const std::vector<std::string> scanners = {"Lynis", " ", "openscap", ""};
    for (std::size_t i = 0; i < scanners.size(); ++i) {
        auto reply = send("scan-" + std::to_string(i), scanners[i]);
        EXPECT_EQ(reply.status, 3) << reply.error_code << " " << reply.error_message;
        EXPECT_EQ(reply.correlation_id, "scan-" + std::to_string(i));
        EXPECT_EQ(reply.result_json, "");
    }
    ASSERT_TRUE(wait_reports(scanners.size()));
    auto reports = report_events();
    ASSERT_EQ(reports.size(), scanners.size());
    for (std::size_t i = 0; i < scanners.size(); ++i) {
        EXPECT_EQ(reports[i].scan_id, "scan-" + std::to_string(i));
        EXPECT_EQ(reports[i].status, "completed") << reports[i].error_message;
        EXPECT_EQ(reports[i].scanner, scanners[i].empty() ? "lynis" : scanners[i]);
        EXPECT_EQ(reports[i].benchmark, "lynis");
    }

    // A failed scan names the scanner as given in both fields.
    fs::remove(bin_ / "lynis");
    send("scan-x", "openscap");
    ASSERT_TRUE(wait_reports(scanners.size() + 1));
    reports = report_events();
    EXPECT_EQ(reports.back().status, "unavailable");
    EXPECT_EQ(reports.back().scanner, "openscap");
    EXPECT_EQ(reports.back().benchmark, "openscap");
}

TEST_F(ScanCommand, AScanWhoseWorkEndsAbnormallyIsReportedOnce) {
    // The installer's package-manager fact throws: the scan's work ends abnormally.
    registry_ = {};
    cfg_.install.package_manager = []() -> rmm_common::PackageManager {
        throw std::runtime_error("package-manager detection broke");
    };
    rc::scan::register_handlers(registry_, cfg_);
    rmm_base::log::ScopedCapture logs;
    auto reply = send("scan-p", "lynis");
    EXPECT_EQ(reply.status, 3);
    ASSERT_TRUE(wait_reports(1));
    const auto reports = report_events();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].scan_id, "scan-p");
    EXPECT_EQ(reports[0].status, "failed");
    EXPECT_EQ(reports[0].error_message,
              "scan task panicked: task failed: package-manager detection broke");
    EXPECT_EQ(reports[0].benchmark, "lynis");
    for (int i = 0; i < 50 && !logs.has_event("compliance.scan.reported"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(logs.has_event("compliance.scan.reported"));
    EXPECT_FALSE(logs.has_event("compliance.scan.failed"));
    EXPECT_FALSE(logs.has_event("lynis.install.failed"));

    // The scan slot was given back: the next scan runs.
    stub_lynis();
    send("scan-q", "");
    ASSERT_TRUE(wait_reports(2));
    EXPECT_EQ(report_events().back().status, "completed");
}

// A scan that waits for the one before it counts that wait in its duration, from its task's
// start: the first audit is held while the clock moves 100 s, and both report 100 s.
TEST_F(ScanCommand, AQueuedScansDurationCountsItsWaitForItsTurn) {
    registry_ = {};
    cfg_.time = &scan_clock_;
    rc::scan::register_handlers(registry_, cfg_);
    const fs::path started = tmp_.path / "started";
    const fs::path go = tmp_.path / "go";
    stub_lynis("if [ ! -e " + started.string() + " ]; then : > " + started.string() +
               "; while [ ! -e " + go.string() + " ]; do /bin/sleep 0.02; done; fi\n");
    send("scan-a", "");
    for (int i = 0; i < 500 && !fs::exists(started); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(fs::exists(started));
    send("scan-b", "");
    scan_clock_.advance(std::chrono::seconds(100));
    std::ofstream(go).flush();
    ASSERT_TRUE(wait_reports(2));
    const auto reports = report_events();
    ASSERT_EQ(reports.size(), 2u);
    for (const auto& r : reports) {
        EXPECT_EQ(r.status, "completed") << r.scan_id << ": " << r.error_message;
        EXPECT_EQ(r.duration_seconds, 100u) << r.scan_id;
    }
    EXPECT_EQ(reports[1].scan_id, "scan-b");
}

TEST_F(ScanCommand, MissingLynisReportsUnavailable) {
    rmm_base::log::ScopedCapture logs;
    auto reply = send("scan-1", "");
    EXPECT_EQ(reply.correlation_id, "scan-1");
    EXPECT_EQ(reply.result_json, "");
    EXPECT_TRUE(reply.error_code.empty());
    ASSERT_TRUE(wait_reports(1));
    auto events = publisher_->events();
    ASSERT_EQ(events.size(), 1u);  // no progress
    EXPECT_EQ(events[0].first, "tenant.t1.agent.a1.event.compliance_report");
    const auto& ev = std::get<rmm_protocol::ComplianceReportEvent>(*events[0].second.event);
    EXPECT_EQ(ev.status, "unavailable");
    EXPECT_EQ(ev.error_message, "lynis is not installed");
    EXPECT_EQ(ev.scanner, "lynis");
    EXPECT_EQ(ev.benchmark, "lynis");
    EXPECT_TRUE(ev.findings.empty());
    EXPECT_EQ(events[0].second.tenant_id, "t1");
    EXPECT_EQ(events[0].second.schema_version, 1u);
    for (int i = 0; i < 50 && !logs.has_event("compliance.scan.reported"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(logs.has_event("lynis.install.failed"));
    EXPECT_TRUE(logs.has_event("compliance.scan.unavailable"));
    EXPECT_TRUE(logs.has_event("compliance.scan.reported"));
}

// Through the module, the scan searches the context's PATH: the stub found there is run.
TEST_F(ScanCommand, TheModuleSearchesTheContextsPath) {
    stub_lynis();
    rmm_agent_api::AgentContext ctx;
    ctx.host.path = bin_.string();
    rc::scan::ComplianceConfig config;
    config.scan.report_path = tmp_.path / "report.dat";
    config.link = cfg_.link;
    registry_.take_all(rmm_compliance::make_module(ctx, std::move(config)).handlers);
    send("scan-found", "");
    ASSERT_TRUE(wait_reports(1));
    EXPECT_EQ(report_events().back().status, "completed");
    EXPECT_EQ(report_events().back().score, 70.0);
}

TEST_F(ScanCommand, TwoScansRunOneAfterTheOtherWithProgressBeforeEachReport) {
    const fs::path log = tmp_.path / "runs.log";
    std::ofstream(bin_ / "lynis")
        << "#!/bin/sh\necho start >> " << log.string() << "\n"
        << "echo '[+] Boot'\necho '[+] Kernel'\n/bin/sleep 0.5\n"
        << "printf 'warning[]=K-1|Kernel old|-|-|\\nhardening_index=70\\n' > "
        << (tmp_.path / "report.dat").string() << "\necho end >> " << log.string() << "\n";
    ::chmod((bin_ / "lynis").c_str(), 0755);
    auto r1 = send("scan-a", "lynis");
    auto r2 = send("scan-b", "");
    EXPECT_EQ(r1.correlation_id, "scan-a");
    EXPECT_EQ(r2.correlation_id, "scan-b");
    ASSERT_TRUE(wait_reports(2));
    std::ifstream in(log);
    std::stringstream ss;
    ss << in.rdbuf();
    EXPECT_EQ(ss.str(), "start\nend\nstart\nend\n");
    std::vector<std::string> seq;
    for (const auto& [subject, ev] : publisher_->events()) {
        if (const auto* p = std::get_if<rmm_protocol::ComplianceProgressEvent>(&*ev.event)) {
            seq.push_back(p->scan_id + ":" + std::to_string(p->percent) + ":" + p->stage);
        } else {
            const auto& r = std::get<rmm_protocol::ComplianceReportEvent>(*ev.event);
            EXPECT_EQ(r.status, "completed");
            EXPECT_EQ(r.score, 70.0);
            EXPECT_EQ(r.warning_count, 1u);
            ASSERT_EQ(r.findings.size(), 1u);
            EXPECT_EQ(r.findings[0].severity, "high");
            seq.push_back(r.scan_id + ":report");
        }
    }
    EXPECT_EQ(seq, (std::vector<std::string>{"scan-a:2:Boot", "scan-a:4:Kernel", "scan-a:report",
                                             "scan-b:2:Boot", "scan-b:4:Kernel", "scan-b:report"}));
}
