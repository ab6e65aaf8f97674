#include "veltrane_agent_server/intake/coverage.hpp"

#include <utility>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "rmm_base/log.hpp"
#include "rmm_base/rt/timer.hpp"
#include "rmm_protocol/agent_event.hpp"

namespace veltrane_agent_server::intake {

namespace {
constexpr std::string_view kTarget = "veltrane_agent_server::intake::coverage";
namespace log = rmm_base::log;
namespace rt = rmm_base::rt;
}  // namespace

std::string build_cmd_sig_coverage_payload(std::uint64_t valid, std::uint64_t invalid, std::uint64_t unsigned_count,
                                           bool pinned, bool enforce) {
    // Keys in ascending order, compact.
    std::string out;
    out.reserve(128);
    out += "{\"enforce\":";
    out += enforce ? "true" : "false";
    out += ",\"invalid\":";
    out += std::to_string(invalid);
    out += ",\"pinned\":";
    out += pinned ? "true" : "false";
    out += ",\"type\":\"cmd_sig_coverage\",\"unsigned\":";
    out += std::to_string(unsigned_count);
    out += ",\"valid\":";
    out += std::to_string(valid);
    out += '}';
    return out;
}

boost::asio::awaitable<void> run_sig_coverage_reporter(std::shared_ptr<NatsLink> link, CoverageReporterConfig config,
                                                       std::shared_ptr<const CoverageCounters> counters,
                                                       rt::CancellationToken token) {
    using namespace boost::asio::experimental::awaitable_operators;
    auto ex = co_await boost::asio::this_coro::executor;
    rt::Interval ticker(ex, config.period, rt::MissedTickBehavior::Burst);
    (void)co_await ticker.tick();  // the first tick is immediate
    const std::string subject =
        rmm_protocol::agent_event::subject(config.tenant_id, config.agent_id, "telemetry");
    for (;;) {
        if (token.is_cancelled()) co_return;
        auto cancelled = token.cancelled();
        auto tick = ticker.tick();
        auto first = std::move(cancelled) || std::move(tick);
        auto which = co_await std::move(first);
        if (which.index() == 0) co_return;

        const std::uint64_t valid = counters->valid.load();
        const std::uint64_t invalid = counters->invalid.load();
        const std::uint64_t unsigned_count = counters->unsigned_.load();
        rmm_protocol::AgentEvent event = rmm_protocol::build_event_envelope(config.tenant_id, config.agent_id);
        rmm_protocol::TelemetryEvent telemetry;
        telemetry.timestamp = rmm_protocol::Timestamp::now();
        telemetry.payload_json =
            build_cmd_sig_coverage_payload(valid, invalid, unsigned_count, config.pinned, config.enforce);
        event.event = std::move(telemetry);
        auto sent = co_await link->publish_raw(subject, event.encode_to_vec());
        if (!sent) {
            log::warn(kTarget, "", {{"event", "nats.cmd.sig_coverage.publish_err"}, {"error", sent.error().to_string()}});
        } else {
            log::info(kTarget, "",
                      {{"event", "nats.cmd.sig_coverage.emit_ok"},
                       {"valid", valid},
                       {"invalid", invalid},
                       {"unsigned", unsigned_count},
                       {"pinned", config.pinned},
                       {"enforce", config.enforce}});
        }
    }
}

boost::asio::awaitable<void> run_revert_forwarder(hub::RevertNoticeReceiver notices, std::shared_ptr<NatsLink> link,
                                                  std::string tenant_id, std::string agent_id) {
    const std::string subject = rmm_protocol::agent_event::subject(tenant_id, agent_id, "firewall.reverted");
    for (;;) {
        auto notice = co_await notices.recv();
        if (!notice) co_return;
        rmm_protocol::AgentEvent event = rmm_protocol::build_event_envelope(tenant_id, agent_id);
        rmm_protocol::AgentFirewallRevertedEvent reverted;
        reverted.session_id = std::move(notice->session_id);
        reverted.status = std::move(notice->status);
        reverted.message = std::move(notice->message);
        event.event = std::move(reverted);
        auto sent = co_await link->publish_raw(subject, event.encode_to_vec());
        if (!sent) {
            log::warn(kTarget, "", {{"event", "firewall.reverted.publish_err"}, {"error", sent.error().to_string()}});
        } else {
            log::info(kTarget, "", {{"event", "firewall.reverted.publish_ok"}});
        }
    }
}

}  // namespace veltrane_agent_server::intake
