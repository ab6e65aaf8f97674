#include "rmm_telemetry/loop.hpp"

#include <malloc.h>

#include <atomic>
#include <memory>

#include <boost/asio/this_coro.hpp>

#include <rmm_base/http.hpp>
#include <rmm_base/log.hpp>
#include <rmm_base/rt/select.hpp>
#include <rmm_base/rt/timer.hpp>
#include <rmm_protocol/agent_event.hpp>

#include "rmm_telemetry/collector_runner.hpp"

namespace rmm_telemetry {
namespace {

namespace rt = rmm_base::rt;
namespace log = rmm_base::log;
namespace records = rmm_common::types::telemetry;

constexpr std::string_view kTarget = "veltrane_agent_server::cli::telemetry_collector";

struct LoopState {
    TelemetryLoopConfig cfg;
    std::atomic<std::uint64_t> cycle{0};
    std::optional<PublicIp> public_ip;
    std::optional<rt::Clock::time_point> last_discovery;
};

boost::asio::awaitable<tl::expected<void, std::string>> collect_and_emit(LoopState& st,
                                                                         bool inventory) {
    // Read in this order: the metrics snapshot, the sections of the collector table (the
    // inventory ones on inventory cycles only, then the failed units and the features'), the
    // synthetic results, the disk rates; then the report is built and the sections written.
    auto snapshot_job = [&st, inventory]() {
        tl::expected<records::TelemetrySnapshot, std::string> snapshot =
            tl::unexpected(std::string("no metrics source"));
        if (st.cfg.snapshot_source)
            snapshot = st.cfg.snapshot_source(inventory ? records::SnapshotFor::InventoryReport
                                                        : records::SnapshotFor::FullReport);
        return snapshot;
    };
    auto snapshot = co_await rt::spawn_blocking(snapshot_job);
    if (!snapshot) co_return tl::unexpected("metrics.collect_all: " + snapshot.error());

    const auto tier =
        inventory ? rmm_agent_api::CollectorTier::Inventory : rmm_agent_api::CollectorTier::Full;
    auto collecting = collect_sections(st.cfg.collectors, tier, kTarget);
    auto sections = co_await std::move(collecting);

    std::vector<Json> synthetic;
    if (st.cfg.synthetic_results) synthetic = st.cfg.synthetic_results();

    auto rates_job = [&st]() {
        return st.cfg.disk_rates ? st.cfg.disk_rates() : std::pair<std::uint64_t, std::uint64_t>{};
    };
    const std::pair<std::uint64_t, std::uint64_t> disk = co_await rt::spawn_blocking(rates_job);

    const std::string_view report_type = inventory ? kReportInventory : kReportFull;
    ReportHost host;
    if (st.cfg.host_facts) host.facts = st.cfg.host_facts();
    host.agent_version = st.cfg.agent_version;
    Json report =
        build_telemetry_payload(*snapshot, synthetic, report_type, disk.first, disk.second, host);
    (void)sections.apply(report);
    if (inventory && st.public_ip) add_public_ip_keys(report, *st.public_ip);

    std::string error;
    std::string text = write_report(report, &error);
    if (!error.empty())
        log::warn(kTarget, "telemetry payload could not be stringified — emitting empty object",
                  {{"event", "telemetry.collector.serialize_err"}, {"error", error}});

    auto envelope = st.cfg.link->envelope();
    envelope.timestamp = rmm_protocol::Timestamp::now(*st.cfg.time);
    rmm_protocol::TelemetryEvent event;
    event.kind = 99;
    event.timestamp = envelope.timestamp;
    event.payload_json = std::move(text);
    envelope.event = std::move(event);
    auto bytes = envelope.encode_to_vec();
    auto publish = st.cfg.link->transport()->publish(st.cfg.link->subjects().event("telemetry"),
                                                     std::move(bytes));
    auto published = co_await std::move(publish);
    if (published) {
        const bool security_attached = report.contains("security");
        const auto software = report.find("software");
        const bool software_attached = software != report.end();
        log::info(kTarget, "",
                  {{"event", "telemetry.collector.emit_ok"},
                   {"report_type", report_type},
                   {"cpu_pct", static_cast<double>(snapshot->cpu.usage_percent)},
                   {"ram_pct", static_cast<double>(snapshot->memory.usage_percent)},
                   {"disk_count_total", static_cast<std::uint64_t>(snapshot->disks.size())},
                   {"disk_read_bps", disk.first},
                   {"disk_write_bps", disk.second},
                   {"security_attached", security_attached},
                   {"software_attached", software_attached},
                   {"software_count",
                    static_cast<std::uint64_t>(software_attached ? software->size() : 0)}});
    } else {
        log::warn(
            kTarget, "telemetry NATS publish failed; skipping cycle",
            {{"event", "telemetry.collector.emit_err"}, {"error", published.error().to_string()}});
    }
    co_return tl::expected<void, std::string>{};
}

boost::asio::awaitable<void> refresh_public_ip(LoopState& st) {
    if (!st.cfg.discover) co_return;
    const bool stale = !st.public_ip || !st.last_discovery ||
                       st.cfg.time->monotonic() - *st.last_discovery >= st.cfg.public_ip_max_age;
    if (!stale) co_return;
    auto discovery = st.cfg.discover(public_ip_query(st.cfg));
    PublicIp info = co_await std::move(discovery);
    st.public_ip = std::move(info);
    st.last_discovery = st.cfg.time->monotonic();
}

}  // namespace

PublicIpQuery public_ip_query(const TelemetryLoopConfig& config) {
    PublicIpQuery q;
    q.api_base = config.api_base;
    if (config.link) q.agent_id = config.link->subjects().agent_id;
    q.bearer_token = config.bearer_token;
    if (config.public_ip_offnet_url && !config.public_ip_offnet_url->empty())
        q.offnet_url = config.public_ip_offnet_url;
    q.stun_server = config.stun_server.value_or(config.default_stun_server);
    return q;
}

void add_public_ip_keys(Json& report, const PublicIp& info) {
    if (!report.is_object()) return;
    auto sys = report.find("systemInfo");
    if (sys == report.end() || !sys->is_object()) return;
    auto meta = sys->find("networkMeta");
    if (meta == sys->end() || !meta->is_object()) return;
    (*meta)["publicIp"] = info.ipv4 ? Json(*info.ipv4) : Json(nullptr);
    (*meta)["publicIpV6"] = info.ipv6 ? Json(*info.ipv6) : Json(nullptr);
    (*meta)["publicIpSource"] = info.source;
    (*meta)["publicIpCheckedAt"] = info.checked_at;
    (*meta)["publicIpIsPrivate"] = info.is_private;
}

boost::asio::awaitable<void> run_telemetry_loop(TelemetryLoopConfig config,
                                                rt::CancellationToken cancel) {
    if (!config.link) {
        log::warn(kTarget,
                  "NATS client unavailable; telemetry publish disabled — collector exiting",
                  {{"event", "telemetry.collector.no_nats"}});
        co_return;
    }
    auto st = std::make_unique<LoopState>();
    st->cfg = std::move(config);

    const auto ex = co_await boost::asio::this_coro::executor;
    rt::Interval ticker(ex, st->cfg.period, rt::MissedTickBehavior::Skip);
    co_await ticker.tick();  // the first tick is due at once
    log::info(kTarget, "rmm-platform-linux telemetry collector running (NATS transport)",
              {{"event", "telemetry.collector.spawned"},
               {"interval_s",
                static_cast<std::int64_t>(
                    std::chrono::duration_cast<std::chrono::seconds>(st->cfg.period).count())},
               {"inventory_every_n", kInventoryEveryN}});

    // The on-net reflector gets the bearer token wherever the API base says; over plain
    // http off this host it travels unencrypted, which is said once here.
    if (st->cfg.discover && st->cfg.bearer_token) {
        const auto parts = rmm_base::http::parse_url(st->cfg.api_base);
        if (parts && parts->scheme == "http" && !rmm_base::http::may_send_token(st->cfg.api_base))
            log::warn(kTarget,
                      "public-address reflector is asked over plain http; the bearer token "
                      "travels unencrypted",
                      {{"event", "telemetry.collector.plain_http"}, {"host", parts->host}});
    }

    // The next tick as a race branch (the ticker outlives every race).
    const auto next_tick = [](rt::Interval* t) -> boost::asio::awaitable<void> {
        (void)co_await t->tick();
    };
    for (;;) {
        if (cancel.is_cancelled()) break;
        auto race = rt::first_of(rt::wait_cancelled(cancel), next_tick(&ticker));
        const std::size_t which = co_await std::move(race);
        if (which == 0 || cancel.is_cancelled()) break;
        const std::uint64_t n = st->cycle.fetch_add(1);
        const bool inventory = n != 0 && n % kInventoryEveryN == 0;
        if (inventory) co_await refresh_public_ip(*st);
        auto outcome = co_await collect_and_emit(*st, inventory);
        if (!outcome)
            log::warn(kTarget, "telemetry cycle failed; will retry next tick",
                      {{"event", "telemetry.collector.cycle_err"}, {"error", outcome.error()}});
        // The cycle's snapshot, sections and report are freed by now; hand the free pages
        // back so that the minute's peak does not stay resident between cycles.
        ::malloc_trim(0);
    }
    log::info(kTarget, "", {{"event", "telemetry.collector.cancelled"}});
}

rt::TaskHandle<void> spawn_with_interval(const rt::Executor& ex, TelemetryLoopConfig config,
                                         rt::CancellationToken cancel) {
    return rt::spawn(ex, run_telemetry_loop(std::move(config), std::move(cancel)));
}

}  // namespace rmm_telemetry
