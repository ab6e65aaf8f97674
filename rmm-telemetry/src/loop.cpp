#include "veltrane_agent_server/telemetry/loop.hpp"

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <memory>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <rmm_base/log.hpp>
#include <rmm_base/rt/timer.hpp>
#include <rmm_base/text.hpp>
#include <rmm_platform_linux/containers.hpp>
#include <rmm_platform_linux/failed_units.hpp>
#include <rmm_platform_linux/log_sources.hpp>
#include <rmm_protocol/agent_event.hpp>

#include "veltrane_agent_server/telemetry/disk_rates.hpp"

namespace veltrane_agent_server::telemetry {
namespace {

namespace rt = rmm_base::rt;
namespace log = rmm_base::log;
namespace records = rmm_platform_linux::records;
using rmm_platform_linux::provider::LinuxPlatformProvider;

constexpr std::string_view kTarget = "veltrane_agent_server::cli::telemetry_collector";

std::optional<std::string> env_text(const char* name) {
    const char* v = std::getenv(name);
    if (v == nullptr || !rmm_base::text::is_utf8(v)) return std::nullopt;
    return std::string(v);
}

// Which sections made a report large: every top-level key with its encoded size, largest first.
std::string section_sizes(const Json& report) {
    std::vector<std::pair<std::size_t, std::string>> sizes;
    for (auto it = report.begin(); it != report.end(); ++it)
        sizes.emplace_back(write_report(it.value()).size(), it.key());
    std::sort(sizes.rbegin(), sizes.rend());
    std::string out;
    for (const auto& [size, key] : sizes) {
        if (!out.empty()) out += ", ";
        out += key + "=" + std::to_string(size);
    }
    return out;
}

// The inventory sections of one cycle, each absent unless its collector delivered.
struct Inventory {
    std::optional<rmm_common::types::security::SecurityState> security;
    std::optional<std::vector<records::SoftwareEntry>> software;
    std::optional<std::vector<records::ProcessTop>> processes;
    std::optional<records::NetworkSnapshot> connections;
    std::optional<std::vector<rmm_platform_linux::log_sources::LogSource>> log_sources;
    std::optional<records::ContainerSnapshot> containers;
};

Inventory collect_inventory(const TelemetryLoopConfig& cfg, const LinuxPlatformProvider& provider) {
    Inventory inv;
    if (cfg.security_posture) {
        auto s = cfg.security_posture();
        if (s) inv.security = std::move(*s);
        else
            log::warn(kTarget, "security.collect_state failed; emitting inventory without security",
                      {{"event", "telemetry.collector.security_err"}, {"error", s.error()}});
    }
    if (auto s = provider.software().list_installed()) inv.software = std::move(*s);
    else
        log::warn(kTarget, "software.list_installed failed; emitting inventory without software",
                  {{"event", "telemetry.collector.software_err"}, {"error", s.error().to_string()}});
    if (auto p = provider.processes().collect_top(25)) inv.processes = std::move(*p);
    else
        log::warn(kTarget, "processes.collect_top failed; emitting inventory without processes",
                  {{"event", "telemetry.collector.process_err"}, {"error", p.error().to_string()}});
    if (auto n = provider.connections().collect_all(5000)) inv.connections = std::move(*n);
    else
        log::warn(kTarget, "network.collect_all failed; emitting inventory without connections",
                  {{"event", "telemetry.collector.network_err"}, {"error", n.error().to_string()}});
    inv.log_sources = rmm_platform_linux::log_sources::discover_log_sources(provider.context());
    auto containers = rmm_platform_linux::containers::collect_containers(provider.context());
    if (!containers.runtime.empty()) inv.containers = std::move(containers);  // no runtime: no inventory
    return inv;
}

struct LoopState {
    TelemetryLoopConfig cfg;
    std::unique_ptr<LinuxPlatformProvider> provider;
    std::atomic<std::uint64_t> cycle{0};
    DiskIoSample disk;
    std::optional<rmm_netdiscover::PublicIpInfo> public_ip;
    std::optional<rt::Clock::time_point> last_discovery;
};

boost::asio::awaitable<tl::expected<void, std::string>> collect_and_emit(LoopState& st, bool inventory) {
    // One cycle's blocking work, the collectors one after another on the blocking pool.
    struct Collected {
        tl::expected<records::TelemetrySnapshot, std::string> snapshot = tl::unexpected(std::string());
        std::optional<Inventory> inventory;
        std::vector<rmm_platform_linux::failed_units::FailedUnitInfo> failed_units;
        std::pair<std::uint64_t, std::uint64_t> disk{0, 0};
    };
    auto collect = [&st, inventory]() {
        Collected c;
        if (st.cfg.snapshot_source) {
            c.snapshot = st.cfg.snapshot_source(*st.provider);
        } else {
            auto s = st.provider->metrics().collect_all();
            if (s) c.snapshot = std::move(*s);
            else c.snapshot = tl::unexpected(s.error().to_string());
        }
        if (!c.snapshot) return c;
        if (inventory) c.inventory = collect_inventory(st.cfg, *st.provider);
        c.failed_units = rmm_platform_linux::failed_units::collect_failed_units(st.provider->context());
        c.disk = sample_disk_io_bps(st.disk, st.provider->context().root);
        return c;
    };
    Collected c = co_await rt::spawn_blocking(collect);
    if (!c.snapshot) co_return tl::unexpected("metrics.collect_all: " + c.snapshot.error());

    std::vector<Json> synthetic;
    if (st.cfg.synthetic_results) synthetic = st.cfg.synthetic_results();
    const std::string_view report_type = inventory ? kReportInventory : kReportFull;
    ReportInputs inputs;
    if (c.inventory) {
        auto& inv = *c.inventory;
        inputs.security = inv.security ? &*inv.security : nullptr;
        inputs.software = inv.software ? &*inv.software : nullptr;
        inputs.processes = inv.processes ? &*inv.processes : nullptr;
        inputs.connections = inv.connections ? &*inv.connections : nullptr;
        inputs.log_sources = inv.log_sources ? &*inv.log_sources : nullptr;
        inputs.containers = inv.containers ? &*inv.containers : nullptr;
    }
    Json report = build_telemetry_payload(*c.snapshot, inputs, c.failed_units, synthetic, report_type, c.disk.first,
                                          c.disk.second, st.provider->context().root);
    if (inventory && st.public_ip) add_public_ip_keys(report, *st.public_ip);

    std::string error;
    std::string text = write_report(report, &error);
    if (!error.empty())
        log::warn(kTarget, "telemetry payload could not be stringified — emitting empty object",
                  {{"event", "telemetry.collector.serialize_err"}, {"error", error}});

    auto envelope = rmm_protocol::build_event_envelope(st.cfg.tenant_id, st.cfg.agent_id);
    rmm_protocol::TelemetryEvent event;
    event.kind = 99;
    event.timestamp = envelope.timestamp;
    event.payload_json = std::move(text);
    envelope.event = std::move(event);
    auto bytes = envelope.encode_to_vec();
    if (st.cfg.max_payload > 0 && static_cast<std::int64_t>(bytes.size()) > st.cfg.max_payload)
        log::warn(kTarget, "telemetry report exceeds the server's max_payload; publishing anyway",
                  {{"event", "telemetry.collector.oversize"},
                   {"size_bytes", static_cast<std::uint64_t>(bytes.size())},
                   {"max_payload", st.cfg.max_payload},
                   {"sections", section_sizes(report)}});

    const std::string subject =
        rmm_protocol::agent_event::subject(st.cfg.tenant_id, st.cfg.agent_id, "telemetry");
    auto published = co_await (*st.cfg.publish)(subject, std::move(bytes));
    if (published) {
        const bool security_attached = inputs.security != nullptr;
        const bool software_attached = inputs.software != nullptr;
        log::info(kTarget, "",
                  {{"event", "telemetry.collector.emit_ok"},
                   {"report_type", report_type},
                   {"cpu_pct", static_cast<double>(c.snapshot->cpu.usage_percent)},
                   {"ram_pct", static_cast<double>(c.snapshot->memory.usage_percent)},
                   {"disk_count_total", static_cast<std::uint64_t>(c.snapshot->disks.size())},
                   {"disk_read_bps", c.disk.first},
                   {"disk_write_bps", c.disk.second},
                   {"security_attached", security_attached},
                   {"software_attached", software_attached},
                   {"software_count", static_cast<std::uint64_t>(software_attached ? inputs.software->size() : 0)}});
    } else {
        log::warn(kTarget, "telemetry NATS publish failed; skipping cycle",
                  {{"event", "telemetry.collector.emit_err"}, {"error", published.error()}});
    }
    co_return tl::expected<void, std::string>{};
}

boost::asio::awaitable<void> refresh_public_ip(LoopState& st) {
    const bool stale = !st.public_ip || !st.last_discovery ||
                       rt::Clock::now() - *st.last_discovery >= st.cfg.public_ip_max_age;
    if (!stale) co_return;
    auto dcfg = discover_config_from_env(st.cfg);
    rmm_netdiscover::PublicIpInfo info;
    if (st.cfg.discover) info = co_await st.cfg.discover(std::move(dcfg));
    else info = co_await rmm_netdiscover::discover_public_ip(std::move(dcfg));
    st.public_ip = std::move(info);
    st.last_discovery = rt::Clock::now();
}

}  // namespace

rmm_netdiscover::DiscoverConfig discover_config_from_env(const TelemetryLoopConfig& config) {
    rmm_netdiscover::DiscoverConfig d;
    d.api_base = config.api_base;
    d.agent_id = config.agent_id;
    d.bearer_token = config.bearer_token;
    if (auto offnet = env_text("VELTRANE_PUBLIC_IP_OFFNET_URL"); offnet && !offnet->empty()) d.offnet_url = *offnet;
    d.stun_server = env_text("VELTRANE_STUN_SERVER").value_or(config.default_stun_server);
    return d;
}

void add_public_ip_keys(Json& report, const rmm_netdiscover::PublicIpInfo& info) {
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

boost::asio::awaitable<void> run_telemetry_loop(TelemetryLoopConfig config, rt::CancellationToken cancel) {
    if (!config.publish) {
        log::warn(kTarget, "NATS client unavailable; telemetry publish disabled — collector exiting",
                  {{"event", "telemetry.collector.no_nats"}});
        co_return;
    }
    auto st = std::make_unique<LoopState>();
    st->cfg = std::move(config);
    const auto make_provider = [&st] {
        return std::make_unique<LinuxPlatformProvider>(st->cfg.host);
    };
    st->provider = co_await rt::spawn_blocking(make_provider);

    const auto ex = co_await boost::asio::this_coro::executor;
    rt::Interval ticker(ex, st->cfg.period, rt::MissedTickBehavior::Skip);
    co_await ticker.tick();  // the first tick is due at once
    log::info(kTarget, "rmm-platform-linux telemetry collector running (NATS transport)",
              {{"event", "telemetry.collector.spawned"},
               {"interval_s", static_cast<std::int64_t>(
                                  std::chrono::duration_cast<std::chrono::seconds>(st->cfg.period).count())},
               {"inventory_every_n", kInventoryEveryN}});

    for (;;) {
        if (cancel.is_cancelled()) break;
        using namespace boost::asio::experimental::awaitable_operators;
        auto which = co_await (cancel.cancelled() || ticker.tick());
        if (which.index() == 0 || cancel.is_cancelled()) break;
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

}  // namespace veltrane_agent_server::telemetry
