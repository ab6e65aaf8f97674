#include "rmm_compliance/scan.hpp"

#include <chrono>
#include <limits>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include <rmm_agent_api/replies.hpp>
#include <rmm_base/log.hpp>
#include <rmm_base/rt/channel.hpp>
#include <rmm_base/rt/runtime.hpp>
#include <rmm_base/rt/task.hpp>
#include <rmm_protocol/agent_event.hpp>
#include <rmm_protocol/commands.hpp>

namespace rmm_compliance::scan {

namespace asio = boost::asio;
namespace rt = rmm_base::rt;
namespace log = rmm_base::log;
using rmm_protocol::ComplianceReportEvent;

namespace {

constexpr std::string_view kTarget = "rmm_compliance::scan";
using ProgressItem = std::pair<std::uint32_t, std::string>;

// Holds scans to one at a time: a slot of capacity one taken before and given back after.
class ScanSlot {
  public:
    asio::awaitable<void> acquire() const {
        auto op = slot_.send(0);
        (void)co_await std::move(op);
    }
    void release() const { (void)slot_.try_recv(); }

  private:
    rt::Channel<int> slot_{1};
};

struct State {
    ComplianceConfig config;
    ScanSlot slot;
};

std::uint32_t whole_seconds_since(std::chrono::system_clock::time_point start,
                                  const rmm_agent_api::TimeSource& time) {
    const auto now = time.now();
    if (now < start) return 0;
    const auto s = std::chrono::duration_cast<std::chrono::seconds>(now - start).count();
    return static_cast<std::uint32_t>(static_cast<std::uint64_t>(s) & 0xFFFFFFFFull);
}

asio::awaitable<void> publish_progress(std::shared_ptr<const rmm_agent_api::LinkPublisher> link,
                                       std::string scan_id, rt::Channel<ProgressItem> queue) {
    for (;;) {
        auto op = queue.recv();
        auto item = co_await std::move(op);
        if (!item) break;
        rmm_protocol::ComplianceProgressEvent ev;
        ev.scan_id = scan_id;
        ev.percent = item->first;
        ev.stage = std::move(item->second);
        auto pub = publish_event(*link, std::move(ev), "compliance_progress");
        co_await std::move(pub);
    }
}

// `start` is the task's own start: the wait for the scan slot counts in the duration.
asio::awaitable<void> scan_task(std::shared_ptr<State> state,
                                std::shared_ptr<const rmm_agent_api::LinkPublisher> link,
                                std::string scan_id, std::string scanner,
                                std::chrono::system_clock::time_point start) {
    auto acquire = state->slot.acquire();
    co_await std::move(acquire);
    auto op = run_compliance_scan(link, scan_id, state->config, start);
    ScanRun run = co_await std::move(op);
    state->slot.release();

    const rmm_agent_api::TimeSource& time = *state->config.time;
    ComplianceReportEvent report;
    if (run.abnormal_end) {
        report = failed_event(scan_id, scanner, run.duration_s, "failed",
                              "scan task panicked: " + *run.abnormal_end, time);
    } else if (run.outcome) {
        report = report_event(scan_id, scanner, run.duration_s, *run.outcome, time);
    } else if (run.outcome.error().kind == runner::ScanError::Kind::NotInstalled) {
        log::warn(kTarget, "", {{"event", "compliance.scan.unavailable"}, {"scan_id", scan_id}});
        report = failed_event(scan_id, scanner, run.duration_s, "unavailable",
                              run.outcome.error().to_string(), time);
    } else {
        const std::string text = run.outcome.error().to_string();
        log::warn(kTarget, "",
                  {{"event", "compliance.scan.failed"}, {"scan_id", scan_id}, {"error", text}});
        report = failed_event(scan_id, scanner, run.duration_s, "failed", text, time);
    }
    auto pub = publish_event(*link, std::move(report), "compliance_report");
    co_await std::move(pub);
    log::info(kTarget, "",
              {{"event", "compliance.scan.reported"},
               {"scan_id", scan_id},
               {"duration_s", static_cast<std::uint64_t>(run.duration_s)}});
}

}  // namespace

ComplianceReportEvent report_event(std::string_view scan_id, std::string_view scanner,
                                   std::uint32_t duration_s, const normalize::ScanSummary& summary,
                                   const rmm_agent_api::TimeSource& time) {
    ComplianceReportEvent ev;
    ev.scan_id = std::string(scan_id);
    ev.timestamp = rmm_protocol::Timestamp::now(time);
    ev.scanner = std::string(scanner);
    ev.benchmark = summary.benchmark;
    ev.status = "completed";
    ev.score = summary.score.value_or(0.0);
    ev.finding_count = summary.total;
    ev.warning_count = summary.warnings;
    ev.suggestion_count = summary.suggestions;
    ev.duration_seconds = duration_s;
    ev.findings.reserve(summary.findings.size());
    for (const auto& f : summary.findings) {
        rmm_protocol::ComplianceFinding w;
        w.test_id = f.id;
        w.message = f.title;
        w.severity = std::string(normalize::to_text(f.severity));
        w.category = std::string(normalize::to_text(f.status));
        w.remediation = f.remediation;
        w.extra_json = f.evidence;
        ev.findings.push_back(std::move(w));
    }
    return ev;
}

ComplianceReportEvent failed_event(std::string_view scan_id, std::string_view scanner,
                                   std::uint32_t duration_s, std::string_view status,
                                   std::string_view error, const rmm_agent_api::TimeSource& time) {
    ComplianceReportEvent ev;
    ev.scan_id = std::string(scan_id);
    ev.timestamp = rmm_protocol::Timestamp::now(time);
    ev.scanner = std::string(scanner);
    ev.benchmark = std::string(scanner);
    ev.status = std::string(status);
    ev.duration_seconds = duration_s;
    ev.error_message = std::string(error);
    return ev;
}

asio::awaitable<void> publish_event(const rmm_agent_api::LinkPublisher& link,
                                    rmm_protocol::agent_event::Event payload,
                                    std::string_view kind) {
    rmm_protocol::AgentEvent envelope = link.envelope();
    envelope.event = std::move(payload);
    auto op = link.publish_event(kind, envelope);
    auto sent = co_await std::move(op);
    if (!sent)
        log::warn(kTarget, "",
                  {{"event", "compliance.event.publish_err"}, {"error", sent.error().to_string()}});
}

namespace {

using ScanOutcome = tl::expected<normalize::ScanSummary, runner::ScanError>;

// The scan's work: the installer on the blocking pool, then the run. An exception from
// either ends the task abnormally.
asio::awaitable<ScanOutcome> scan_work(const ComplianceConfig* config,
                                       rt::Channel<ProgressItem> queue) {
    const install::InstallConfig* install_cfg = &config->install;
    auto install_job = [install_cfg] { return install::ensure_lynis_installed(*install_cfg); };
    auto inst_op = rt::spawn_blocking(install_job);
    auto installed = co_await std::move(inst_op);
    if (!installed)
        log::warn(kTarget, "", {{"event", "lynis.install.failed"}, {"error", installed.error()}});

    runner::ProgressFn progress = [queue](std::uint32_t percent, std::string section) {
        ProgressItem item{percent, std::move(section)};
        (void)queue.try_send(std::move(item));
    };
    auto scan_op = runner::scan_lynis(config->scan, std::move(progress));
    auto outcome = co_await std::move(scan_op);
    co_return outcome;
}

}  // namespace

asio::awaitable<ScanRun> run_compliance_scan(
    std::shared_ptr<const rmm_agent_api::LinkPublisher> link, std::string scan_id,
    const ComplianceConfig& config, std::optional<std::chrono::system_clock::time_point> started) {
    const auto start = started.value_or(config.time->now());
    const auto ex = co_await asio::this_coro::executor;
    rt::Channel<ProgressItem> queue(std::numeric_limits<std::size_t>::max());  // unbounded
    auto pub_op = publish_progress(link, scan_id, queue);
    rt::TaskHandle<void> pub_task = rt::spawn(ex, std::move(pub_op));

    auto work_op = scan_work(&config, queue);
    rt::TaskHandle<ScanOutcome> work_task = rt::spawn(ex, std::move(work_op));
    auto work_join = work_task.join();
    auto worked = co_await std::move(work_join);
    // Every progress event goes out before the report; the publisher's own end is ignored.
    queue.close();
    auto join_op = pub_task.join();
    (void)co_await std::move(join_op);
    ScanRun run{ScanOutcome(tl::unexpect, runner::ScanError{}),
                whole_seconds_since(start, *config.time),
                {}};
    if (worked)
        run.outcome = std::move(*worked);
    else
        run.abnormal_end = worked.error().to_string();
    co_return run;
}

void register_handlers(rmm_agent_api::HandlerRegistry& registry, ComplianceConfig config) {
    auto state = std::make_shared<State>();
    state->config = std::move(config);
    registry.on<
        rmm_protocol::CmdComplianceScan>([state](rmm_agent_api::CommandContext& ctx,
                                                 const rmm_protocol::CmdComplianceScan& cmd)
                                             -> asio::awaitable<rmm_protocol::CommandReply> {
        // Any scanner text is taken as given (lynis runs whatever it names).
        const std::string scanner = cmd.scanner.empty() ? std::string("lynis") : cmd.scanner;
        std::shared_ptr<const rmm_agent_api::LinkPublisher> link;
        if (state->config.link) link = state->config.link->get();
        // Without a long-lived publisher: the command's, which lives as long as the loop.
        if (!link) link = rmm_agent_api::LinkPublisher::borrowing(ctx.publisher, ctx.subjects);
        auto task =
            scan_task(state, std::move(link), cmd.scan_id, scanner, state->config.time->now());
        (void)rt::spawn(ctx.executor, std::move(task));
        log::info(kTarget, "", {{"event", "compliance.scan.accepted"}, {"scan_id", cmd.scan_id}});
        co_return rmm_agent_api::build_completed_reply_with_result(cmd.scan_id, "");
    });
}

}  // namespace rmm_compliance::scan
