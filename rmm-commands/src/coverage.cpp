#include "rmm_commands/coverage.hpp"

#include <utility>

#include <boost/asio/this_coro.hpp>

#include "rmm_agent_api/subjects.hpp"
#include "rmm_base/log.hpp"
#include "rmm_base/rt/select.hpp"
#include "rmm_base/rt/timer.hpp"
#include "rmm_protocol/agent_event.hpp"

namespace rmm_commands {

namespace {
constexpr std::string_view kTarget = "rmm_commands::coverage";
namespace log = rmm_base::log;
namespace rt = rmm_base::rt;

// Branch: ends at the ticker's next tick.
boost::asio::awaitable<void> next_tick(rt::Interval& ticker) {
    (void)co_await ticker.tick();
}
}  // namespace

std::string build_cmd_sig_coverage_payload(std::uint64_t valid, std::uint64_t invalid,
                                           std::uint64_t unsigned_count, bool pinned,
                                           bool enforce) {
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

boost::asio::awaitable<void> run_sig_coverage_reporter(
    std::shared_ptr<NatsLink> link, CoverageReporterConfig config,
    std::shared_ptr<const CoverageCounters> counters, rt::CancellationToken token) {
    auto ex = co_await boost::asio::this_coro::executor;
    rt::Interval ticker(ex, config.period, rt::MissedTickBehavior::Burst);
    (void)co_await ticker.tick();  // the first tick is immediate
    const std::string subject =
        rmm_agent_api::Subjects{config.tenant_id, config.agent_id}.event("telemetry");
    for (;;) {
        if (token.is_cancelled()) co_return;
        auto race = rt::first_of(rt::wait_cancelled(token), next_tick(ticker));
        const std::size_t which = co_await std::move(race);
        if (which == 0) co_return;

        const std::uint64_t valid = counters->valid.load();
        const std::uint64_t invalid = counters->invalid.load();
        const std::uint64_t unsigned_count = counters->unsigned_.load();
        rmm_protocol::AgentEvent event =
            rmm_protocol::build_event_envelope(config.tenant_id, config.agent_id);
        rmm_protocol::TelemetryEvent telemetry;
        telemetry.timestamp = rmm_protocol::Timestamp::now();
        telemetry.payload_json = build_cmd_sig_coverage_payload(valid, invalid, unsigned_count,
                                                                config.pinned, config.enforce);
        event.event = std::move(telemetry);
        auto sent = co_await link->publish_raw(subject, event.encode_to_vec());
        if (!sent) {
            log::warn(kTarget, "",
                      {{"event", "nats.cmd.sig_coverage.publish_err"},
                       {"error", sent.error().to_string()}});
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

}  // namespace rmm_commands
