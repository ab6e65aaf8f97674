#include "rmm_platform_linux/inventory.hpp"
#include <rmm_base/json.hpp>

#include <rmm_base/fs.hpp>
#include <rmm_base/log.hpp>
#include <rmm_base/text.hpp>

#include <rmm_common/os_release.hpp>
#include "rmm_platform_linux/software.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <chrono>
#include <fstream>
#include <limits>
#include <sstream>
#include <system_error>

namespace rmm_platform_linux::inventory {
namespace {

namespace cu = cmd_util;
// The log target of the heartbeat these readers serve (kept for the operators' filters).
constexpr std::string_view kTarget = "veltrane_agent_server::nats_pipeline::heartbeat";
using rmm_base::text::parse_int;
using rmm_base::text::trim;

std::string read_text(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) return {};
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Lines split at '\n', a trailing '\r' removed.
std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    while (start <= text.size()) {
        auto end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        auto line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (end == text.size() && line.empty() && start == text.size()) break;
        out.push_back(line);
        start = end + 1;
    }
    return out;
}

std::vector<std::string_view> split_ws(std::string_view s) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r' ||
                                s[i] == '\v' || s[i] == '\f'))
            ++i;
        const auto b = i;
        while (i < s.size() && !(s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r' ||
                                 s[i] == '\v' || s[i] == '\f'))
            ++i;
        if (i > b) out.push_back(s.substr(b, i - b));
    }
    return out;
}

// The text between the first ':' and the next ':' (or the end), trimmed; none without ':'.
std::optional<std::string_view> colon_value(std::string_view line) {
    const auto c = line.find(':');
    if (c == std::string_view::npos) return std::nullopt;
    auto rest = line.substr(c + 1);
    const auto c2 = rest.find(':');
    if (c2 != std::string_view::npos) rest = rest.substr(0, c2);
    return trim(rest);
}

bool starts_with(std::string_view s, std::string_view p) {
    return s.substr(0, p.size()) == p;
}

std::string pad2(std::string_view s) {
    std::string out(s);
    while (out.size() < 2) out.insert(out.begin(), '0');
    return out;
}

std::optional<std::uint64_t> non_negative(const nlohmann::json* v) {
    if (v == nullptr) return std::nullopt;
    if (v->is_number_unsigned()) return v->get<std::uint64_t>();
    if (v->is_number_integer()) {
        const auto i = v->get<std::int64_t>();
        if (i >= 0) return static_cast<std::uint64_t>(i);
    }
    return std::nullopt;
}

const nlohmann::json* at_pointer(const nlohmann::json& j, const char* ptr) {
    try {
        const nlohmann::json::json_pointer p(ptr);
        if (!j.contains(p)) return nullptr;
        return &j.at(p);
    } catch (const std::exception&) {
        return nullptr;
    }
}

}  // namespace

CpuSummary parse_cpuinfo(std::string_view text) {
    CpuSummary out;
    std::optional<std::uint32_t> cores;
    bool have_model = false;
    bool have_cores_line = false;
    for (auto line : split_lines(text)) {
        if (!have_model && starts_with(line, "model name")) {
            have_model = true;
            if (auto v = colon_value(line)) out.model = std::string(*v);
        }
        if (starts_with(line, "processor")) ++out.threads;
        if (!have_cores_line && starts_with(line, "cpu cores")) {
            have_cores_line = true;
            if (auto v = colon_value(line))
                cores = parse_int<std::uint32_t>(*v, {.allow_plus = true});
        }
    }
    out.cores = cores.value_or(out.threads);
    return out;
}

std::uint64_t parse_mem_total(std::string_view text) {
    for (auto line : split_lines(text)) {
        if (!starts_with(line, "MemTotal:")) continue;
        const auto words = split_ws(line);
        if (words.size() < 2) return 0;
        const auto kib = parse_int<std::uint64_t>(words[1], {.allow_plus = true});
        if (!kib) return 0;
        if (*kib > std::numeric_limits<std::uint64_t>::max() / 1024)
            return std::numeric_limits<std::uint64_t>::max();
        return *kib * 1024;
    }
    return 0;
}

std::string bios_date_ymd(std::string_view dmi_date) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        const auto slash = dmi_date.find('/', start);
        parts.push_back(dmi_date.substr(
            start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    if (parts.size() != 3) return {};
    return std::string(parts[2]) + "-" + pad2(parts[0]) + "-" + pad2(parts[1]);
}

std::string tune2fs_created_date(std::string_view listing) {
    for (auto line : split_lines(listing)) {
        if (line.find("Filesystem created:") == std::string_view::npos) continue;
        const auto words = split_ws(line.substr(line.find(':') + 1));
        if (words.size() != 5) return {};
        static constexpr std::array<std::string_view, 12> kMonths = {
            "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
        unsigned month = 0;
        for (unsigned i = 0; i < kMonths.size(); ++i)
            if (words[1] == kMonths[i]) month = i + 1;
        if (month == 0) return {};
        const auto day = parse_int<std::uint32_t>(words[2], {.allow_plus = true});
        const auto year = parse_int<std::int32_t>(words[4], {.allow_plus = true});
        if (!day || !year || *day > 31) return {};
        const std::chrono::year_month_day ymd{std::chrono::year{*year}, std::chrono::month{month},
                                              std::chrono::day{*day}};
        if (!ymd.ok()) return {};
        char buf[32];
        const int y = static_cast<int>(ymd.year());
        std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", y, month, *day);
        return buf;
    }
    return {};
}

std::optional<rmm_protocol::DiskReliability> parse_smartctl(std::string_view json,
                                                            std::string device,
                                                            std::string media_type) {
    const auto j = rmm_base::json::parse_bounded(json).value_or(
        nlohmann::json(nlohmann::json::value_t::discarded));
    if (j.is_discarded()) return std::nullopt;
    rmm_protocol::DiskReliability d;
    d.device = std::move(device);
    d.media_type = std::move(media_type);
    d.health = "UNKNOWN";
    if (const auto* passed = at_pointer(j, "/smart_status/passed");
        passed && passed->is_boolean()) {
        d.health = passed->get<bool>() ? "OK" : "FAIL";
    }
    d.power_on_hours = non_negative(at_pointer(j, "/power_on_time/hours")).value_or(0);

    const nlohmann::json* table = at_pointer(j, "/ata_smart_attributes/table");
    if (table && !table->is_array()) table = nullptr;
    std::uint64_t wear = 0;
    if (auto pu =
            non_negative(at_pointer(j, "/nvme_smart_health_information_log/percentage_used"))) {
        wear = *pu;
    } else if (table) {
        for (const auto& e : *table) {
            if (!e.is_object()) continue;
            const auto name = e.find("name");
            if (name == e.end() || !name->is_string()) continue;
            const auto n = name->get<std::string>();
            using rmm_base::text::iequals_ascii;
            if (!iequals_ascii(n, "SSD_Life_Left") && !iequals_ascii(n, "Wear_Leveling_Count") &&
                !iequals_ascii(n, "Media_Wearout_Indicator") &&
                !iequals_ascii(n, "Percent_Lifetime_Remain")) {
                continue;
            }
            const auto value = e.find("value");
            auto v = non_negative(value == e.end() ? nullptr : &*value);
            if (!v) continue;
            wear = *v <= 100 ? 100 - *v : 0;
            break;
        }
    }
    d.wear_percent = static_cast<std::uint32_t>(std::min<std::uint64_t>(wear, 100));

    if (table) {
        for (const auto& e : *table) {
            if (!e.is_object()) continue;
            const auto id = e.find("id");
            if (id == e.end() || !id->is_number_integer() || id->get<std::int64_t>() != 5) continue;
            if (auto raw = non_negative(at_pointer(e, "/raw/value"))) {
                d.reallocated_sectors = static_cast<std::uint32_t>(*raw & 0xffffffffULL);
            }
            break;
        }
    }
    return d;
}

std::string read_dmi(const HostContext& host, std::string_view name) {
    return std::string(trim(read_text(host.path("/sys/class/dmi/id/" + std::string(name)))));
}

std::string probe_stdout(const HostContext& host, const cu::Command& command) {
    auto r = cu::run_bounded(host.source(), command, cu::kProbeCap, cu::kProbeCap,
                             host.timing.probe_deadline);
    if (!r) return {};
    return std::move(r->stdout_bytes);
}

rmm_protocol::HardwareInfo collect_hardware_info(const HostContext& host) {
    rmm_protocol::HardwareInfo hw;
    const auto cpu = parse_cpuinfo(read_text(host.path("/proc/cpuinfo")));
    hw.cpu_model = cpu.model;
    hw.cpu_cores = cpu.cores;
    hw.cpu_threads = cpu.threads;
    hw.memory_total_bytes = parse_mem_total(read_text(host.path("/proc/meminfo")));

    {
        std::error_code ec;
        std::filesystem::directory_iterator it(host.path("/sys/class/net"), ec);
        for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
            const auto name = it->path().filename().string();
            if (name == "lo") continue;
            const std::string addr(trim(read_text(it->path() / "address")));
            if (addr.empty() || addr == "00:00:00:00:00:00") continue;
            hw.network_interfaces.push_back(addr);
            if (hw.network_interfaces.size() >= 16) break;
        }
    }

    hw.kernel_version = std::string(trim(read_text(host.path("/proc/sys/kernel/osrelease"))));
    const auto os = rmm_common::os_release::parse(read_text(host.path("/etc/os-release")));
    hw.os_id = os.id.value_or("");
    hw.os_version = os.version_id.value_or("");
    hw.os_name = os.pretty_name.value_or("");

    hw.board_name = read_dmi(host, "board_name");
    hw.bios_version = read_dmi(host, "bios_version");
    hw.bios_date = bios_date_ymd(read_dmi(host, "bios_date"));

    {
        const auto findmnt = probe_stdout(host, cu::Command("findmnt", {"-no", "SOURCE", "/"}));
        const std::string device(rmm_base::text::is_utf8(findmnt) ? trim(findmnt)
                                                                  : std::string_view{});
        // A device text that reads as an option is not handed on.
        if (!device.empty() && device.front() != '-') {
            auto listing = probe_stdout(host, cu::Command("tune2fs", {"-l", device}));
            if (!rmm_base::text::is_utf8(listing)) listing.clear();
            hw.os_install_date = tune2fs_created_date(listing);
        }
    }

    {
        std::error_code ec;
        std::filesystem::directory_iterator it(host.path("/sys/block"), ec);
        for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
            const auto name = it->path().filename().string();
            if (starts_with(name, "loop") || starts_with(name, "ram") || starts_with(name, "dm-") ||
                starts_with(name, "sr")) {
                continue;
            }
            const std::string device = "/dev/" + name;
            std::string media =
                trim(read_text(host.path("/sys/block/" + name + "/queue/rotational"))) == "1"
                    ? "HDD"
                    : "SSD";
            if (starts_with(name, "nvme")) media = "NVMe";
            const auto out =
                probe_stdout(host, cu::Command("smartctl", {"-j", "-A", "-H", "-i", device}));
            if (auto disk = parse_smartctl(out, device, media))
                hw.disks.push_back(std::move(*disk));
        }
    }
    return hw;
}

void append_dpkg_rows(std::string_view text, std::vector<rmm_protocol::SoftwareEntry>& out,
                      std::size_t cap) {
    for (auto line : split_lines(text)) {
        if (out.size() >= cap) return;
        std::vector<std::string_view> fields;
        std::size_t start = 0;
        for (;;) {
            const auto tab = line.find('\t', start);
            fields.push_back(line.substr(
                start, tab == std::string_view::npos ? std::string_view::npos : tab - start));
            if (tab == std::string_view::npos) break;
            start = tab + 1;
        }
        if (fields.size() < 2 || fields[0].empty()) continue;
        rmm_protocol::SoftwareEntry e;
        e.name = std::string(fields[0]);
        e.version = std::string(fields[1]);
        if (fields.size() > 2) e.publisher = std::string(fields[2]);
        if (fields.size() > 3) {
            if (auto kib = parse_int<std::uint64_t>(fields[3], {.allow_plus = true})) {
                e.size_bytes = *kib > std::numeric_limits<std::uint64_t>::max() / 1024
                                   ? std::numeric_limits<std::uint64_t>::max()
                                   : *kib * 1024;
            }
        }
        out.push_back(std::move(e));
    }
}

std::vector<rmm_protocol::SoftwareEntry> collect_installed_software(
    const HostContext& host, std::chrono::milliseconds deadline) {
    std::vector<rmm_protocol::SoftwareEntry> out;
    out.reserve(512);
    auto run = [&](const cu::Command& cmd, std::string_view spawn_event,
                   std::string_view nonzero_event) -> std::optional<std::string> {
        // The agent's own environment: no forced locale for these two queries.
        auto r = host.source().run(cmd, cu::kSoftwareOutCap, cu::kSmallErrCap, deadline);
        if (!r) {
            rmm_base::log::debug(kTarget, "",
                                 {{"event", spawn_event}, {"error", r.error().to_string()}});
            return std::nullopt;
        }
        if (!r->status.success()) {
            rmm_base::log::debug(kTarget, "",
                                 {{"event", nonzero_event}, {"status", r->status.debug()}});
            return std::nullopt;
        }
        return rmm_base::text::to_utf8_lossy(r->stdout_bytes);
    };

    const cu::Command dpkg("dpkg-query",
                           {"-W", "-f=${Package}\t${Version}\t${Maintainer}\t${Installed-Size}\n"});
    if (auto text = run(dpkg, "inventory.dpkg_query.spawn_err", "inventory.dpkg_query.nonzero")) {
        append_dpkg_rows(*text, out, kMaxSoftware);
    }
    if (out.size() < kMaxSoftware) {
        if (auto text = run(software::rpm_command(), "inventory.rpm_query.spawn_err",
                            "inventory.rpm_query.nonzero")) {
            for (auto& row : software::parse_rpm_query(*text)) {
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
    for (auto line : split_lines(text)) {
        const auto words = split_ws(line);
        if (words.empty()) continue;
        rmm_protocol::DriverInfo d;
        d.name = std::string(words.front());
        out.push_back(std::move(d));
        if (out.size() >= kMaxDrivers) break;
    }
    return out;
}

std::vector<rmm_protocol::DriverInfo> collect_drivers(const HostContext& host) {
    auto text = rmm_base::fs::read_file(host.path("/proc/modules"), 16 * 1024 * 1024);
    if (!text) {
        rmm_base::log::warn(
            kTarget, "",
            {{"event", "inventory.proc_modules.read_err"}, {"error", text.error().message()}});
        return {};
    }
    return parse_proc_modules(*text);
}

}  // namespace rmm_platform_linux::inventory
