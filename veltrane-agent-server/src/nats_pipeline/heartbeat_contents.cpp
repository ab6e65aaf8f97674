#include "veltrane_agent_server/nats_pipeline/heartbeat_contents.hpp"

#include <rmm_base/fs.hpp>
#include <rmm_base/log.hpp>
#include <rmm_base/text.hpp>
#include <rmm_platform_linux/cmd_util.hpp>
#include <rmm_platform_linux/software.hpp>

#include <fstream>
#include <limits>
#include <sstream>

namespace veltrane_agent_server::nats_pipeline {
namespace {

namespace cu = rmm_platform_linux::cmd_util;
constexpr std::string_view kTarget = "veltrane_agent_server::nats_pipeline::heartbeat";

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

template <class F>
void for_each_line(std::string_view text, F&& f) {
    std::size_t start = 0;
    while (start < text.size()) {
        auto end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        auto line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (!f(line)) return;
        start = end + 1;
    }
}

std::string_view next_word(std::string_view& s) {
    std::size_t i = 0;
    while (i < s.size() && is_space(s[i])) ++i;
    std::size_t j = i;
    while (j < s.size() && !is_space(s[j])) ++j;
    auto w = s.substr(i, j - i);
    s.remove_prefix(j);
    return w;
}

class SystemctlUnits final : public SystemdUnits {
public:
    explicit SystemctlUnits(HostSources host) : host_(std::move(host)) {}

    tl::expected<std::vector<UnitInfo>, std::string> list_loaded_active_units() override {
        cu::Command cmd("systemctl", {"list-units", "--type=service", "--state=active", "--no-legend", "--plain"});
        auto r = cu::run_bounded(host_.source(), cmd, cu::kProbeCap, cu::kSmallErrCap, host_.probe_deadline);
        // No systemctl or no running service manager is the normal case on such hosts.
        if (!r || !r->status.success()) return std::vector<UnitInfo>{};
        std::vector<UnitInfo> units;
        for (auto& u : parse_unit_listing(rmm_base::text::to_utf8_lossy(r->stdout_bytes))) {
            units.push_back(std::move(u));
        }
        return units;
    }

private:
    HostSources host_;
};

}  // namespace

std::shared_ptr<SystemdUnits> systemctl_units(HostSources host) {
    return std::make_shared<SystemctlUnits>(std::move(host));
}

std::vector<UnitInfo> parse_unit_listing(std::string_view text) {
    std::vector<UnitInfo> out;
    for_each_line(text, [&](std::string_view line) {
        std::string_view rest = line;
        const auto name = next_word(rest);
        const auto load = next_word(rest);
        const auto active = next_word(rest);
        const auto sub = next_word(rest);
        (void)sub;
        if (name.empty() || active.empty()) return true;
        // Only loaded and active units belong to the listing.
        if (load != "loaded" || active != "active") return true;
        UnitInfo u;
        u.name = std::string(name);
        u.active_state = std::string(active);
        u.description = std::string(rmm_base::text::trim_ascii(rest));
        out.push_back(std::move(u));
        return true;
    });
    return out;
}

std::vector<rmm_protocol::ServiceState> collect_services_for_heartbeat(SystemdUnits* units) {
    std::vector<rmm_protocol::ServiceState> out;
    if (units == nullptr) return out;
    auto listed = units->list_loaded_active_units();
    if (!listed) {
        rmm_base::log::warn(kTarget, "", {{"event", "heartbeat.services.list_err"}, {"error", listed.error()}});
        return out;
    }
    std::size_t service_units = 0;
    for (const auto& u : *listed) {
        if (u.name.ends_with(".service")) ++service_units;
    }
    rmm_base::log::info(kTarget, "",
                        {{"event", "heartbeat.services.list_ok"},
                         {"total_units", listed->size()},
                         {"service_units", service_units}});
    for (auto& u : *listed) {
        if (!u.name.ends_with(".service")) continue;
        if (out.size() >= kMaxServices) break;
        rmm_protocol::ServiceState s;
        s.name = std::move(u.name);
        s.description = std::move(u.description);
        s.active_state = std::move(u.active_state);
        s.unit_file_state = u.unit_file_state.value_or("unknown");
        out.push_back(std::move(s));
    }
    return out;
}

void append_dpkg_rows(std::string_view text, std::vector<rmm_protocol::SoftwareEntry>& out, std::size_t cap) {
    for_each_line(text, [&](std::string_view line) {
        if (out.size() >= cap) return false;
        std::vector<std::string_view> fields;
        std::size_t start = 0;
        for (;;) {
            const auto tab = line.find('\t', start);
            fields.push_back(line.substr(start, tab == std::string_view::npos ? std::string_view::npos : tab - start));
            if (tab == std::string_view::npos) break;
            start = tab + 1;
        }
        if (fields.size() < 2 || fields[0].empty()) return true;
        rmm_protocol::SoftwareEntry e;
        e.name = std::string(fields[0]);
        e.version = std::string(fields[1]);
        if (fields.size() > 2) e.publisher = std::string(fields[2]);
        if (fields.size() > 3) {
            if (auto kib = rmm_base::text::parse_int<std::uint64_t>(fields[3], {.allow_plus = true})) {
                e.size_bytes = *kib > std::numeric_limits<std::uint64_t>::max() / 1024
                                   ? std::numeric_limits<std::uint64_t>::max()
                                   : *kib * 1024;
            }
        }
        out.push_back(std::move(e));
        return true;
    });
}

std::vector<rmm_protocol::SoftwareEntry> collect_installed_software(const SoftwareSources& src) {
    std::vector<rmm_protocol::SoftwareEntry> out;
    out.reserve(512);
    auto run = [&](const cu::Command& cmd, std::string_view spawn_event,
                   std::string_view nonzero_event) -> std::optional<std::string> {
        // The agent's own environment: no forced locale for these two queries.
        auto r = src.host.source().run(cmd, cu::kSoftwareOutCap, cu::kSmallErrCap, src.deadline);
        if (!r) {
            rmm_base::log::debug(kTarget, "", {{"event", spawn_event}, {"error", r.error().to_string()}});
            return std::nullopt;
        }
        if (!r->status.success()) {
            rmm_base::log::debug(kTarget, "", {{"event", nonzero_event}, {"status", r->status.debug()}});
            return std::nullopt;
        }
        return rmm_base::text::to_utf8_lossy(r->stdout_bytes);
    };

    const cu::Command dpkg("dpkg-query", {"-W", "-f=${Package}\t${Version}\t${Maintainer}\t${Installed-Size}\n"});
    if (auto text = run(dpkg, "inventory.dpkg_query.spawn_err", "inventory.dpkg_query.nonzero")) {
        append_dpkg_rows(*text, out, kMaxSoftware);
    }
    if (out.size() < kMaxSoftware) {
        if (auto text = run(rmm_platform_linux::software::rpm_command(), "inventory.rpm_query.spawn_err",
                            "inventory.rpm_query.nonzero")) {
            for (auto& row : rmm_platform_linux::software::parse_rpm_query(*text)) {
                if (out.size() >= kMaxSoftware) break;
                rmm_protocol::SoftwareEntry e;
                e.name = std::move(row.name);
                e.version = std::move(row.version);
                e.size_bytes = row.size_bytes.value_or(0);
                out.push_back(std::move(e));
            }
        }
    }
    return out;
}

std::vector<rmm_protocol::DriverInfo> parse_proc_modules(std::string_view text) {
    std::vector<rmm_protocol::DriverInfo> out;
    for_each_line(text, [&](std::string_view line) {
        std::string_view rest = line;
        const auto name = next_word(rest);
        if (name.empty()) return true;
        rmm_protocol::DriverInfo d;
        d.name = std::string(name);
        out.push_back(std::move(d));
        return out.size() < kMaxDrivers;
    });
    return out;
}

std::vector<rmm_protocol::DriverInfo> collect_drivers(const HostSources& host) {
    auto text = rmm_base::fs::read_file(host.path("/proc/modules"), 16 * 1024 * 1024);
    if (!text) {
        rmm_base::log::warn(kTarget, "",
                            {{"event", "inventory.proc_modules.read_err"}, {"error", text.error().message()}});
        return {};
    }
    return parse_proc_modules(*text);
}

FirewallSnapshotHook no_firewall_snapshot() {
    return [] { return std::optional<rmm_protocol::FirewallSnapshotPayload>{}; };
}

rmm_protocol::HeartbeatLightEvent light_event(std::uint64_t uptime_seconds) {
    rmm_protocol::HeartbeatLightEvent e;
    e.uptime_seconds = static_cast<std::uint32_t>(uptime_seconds);
    e.online = true;
    e.pending_alerts = 0;
    return e;
}

}  // namespace veltrane_agent_server::nats_pipeline
