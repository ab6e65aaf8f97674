#include "rmm_platform_linux/hardware_parse.hpp"

#include <cmath>
#include <map>
#include <set>
#include <string>

#include "text_util.hpp"

namespace rmm_platform_linux::hardware_parse {

using namespace detail;

CpuTopology parse_cpuinfo_topology(std::string_view cpuinfo) {
    std::set<std::string> physical_ids;
    std::map<std::string, std::uint32_t> cores_by_id;
    std::uint32_t processors = 0;
    std::optional<std::uint32_t> clock;
    std::optional<std::string> current_id;

    for (std::string_view line : split_lines(cpuinfo)) {
        std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) {
            if (trim(line).empty()) current_id.reset();
            continue;
        }
        std::string_view key = trim(line.substr(0, colon));
        std::string_view value = trim(line.substr(colon + 1));
        if (key == "physical id") {
            physical_ids.emplace(value);
            current_id = std::string(value);
        } else if (key == "processor") {
            ++processors;
        } else if (key == "cpu cores") {
            if (auto n = parse_u32(value)) cores_by_id[current_id.value_or("0")] = *n;
        } else if (key == "cpu MHz") {
            if (auto mhz = parse_f64(value); mhz && !std::isnan(*mhz)) {
                double r = std::round(*mhz);
                if (r < 0) r = 0;
                if (r > 4294967295.0) r = 4294967295.0;
                auto v = static_cast<std::uint32_t>(r);
                if (!clock || v > *clock) clock = v;
            }
        }
    }
    std::uint64_t cores = 0;
    for (const auto& [id, n] : cores_by_id) cores += n;
    CpuTopology t;
    t.sockets = physical_ids.empty() ? 1 : static_cast<std::uint32_t>(physical_ids.size());
    t.physical_cores =
        cores == 0 ? 1 : static_cast<std::uint32_t>(std::min<std::uint64_t>(cores, UINT32_MAX));
    t.logical_processors = processors == 0 ? 1 : processors;
    t.clock_mhz = clock;
    return t;
}

namespace {

std::vector<std::string> tokenize_lspci_line(std::string_view line) {
    std::vector<std::string> tokens;
    std::size_t space = line.find(' ');
    if (space == std::string_view::npos) {
        tokens.emplace_back(line);
        return tokens;
    }
    tokens.emplace_back(line.substr(0, space));
    bool in_quotes = false;
    std::string current;
    for (char c : line.substr(space + 1)) {
        if (c == '"') {
            if (in_quotes) {
                tokens.push_back(std::move(current));
                current.clear();
            }
            in_quotes = !in_quotes;
        } else if (in_quotes) {
            current.push_back(c);
        }
    }
    if (in_quotes && !current.empty()) tokens.push_back(std::move(current));
    return tokens;
}

std::string controller_type(const std::string& lower_class) {
    if (contains(lower_class, "raid")) return "hw_raid";
    if (contains(lower_class, "serial attached") || contains(lower_class, "sas")) return "hba";
    if (contains(lower_class, "sata") || contains(lower_class, "ahci")) return "ahci";
    return "unknown";
}

bool is_storage_class(const std::string& lower_class) {
    for (std::string_view word :
         {"raid", "sata", "scsi", "serial attached", "non-volatile memory", "mass storage"})
        if (contains(lower_class, word)) return true;
    return false;
}

// The first non-empty "[...]" group made only of 'U' and '_'.
std::optional<std::string_view> member_map(std::string_view line) {
    std::size_t pos = 0;
    while (true) {
        std::size_t open = line.find('[', pos);
        if (open == std::string_view::npos) return std::nullopt;
        std::size_t close = line.find(']', open + 1);
        if (close == std::string_view::npos) return std::nullopt;
        std::string_view inner = line.substr(open + 1, close - open - 1);
        if (!inner.empty() && inner.find_first_not_of("U_") == std::string_view::npos) return inner;
        pos = close + 1;
    }
}

}  // namespace

std::vector<records::StorageController> parse_storage_controllers(std::string_view lspci_mm,
                                                                  std::string_view mdstat) {
    std::vector<records::StorageController> out;
    for (std::string_view line : split_lines(lspci_mm)) {
        auto tokens = tokenize_lspci_line(line);
        if (tokens.size() < 4) continue;
        std::string cls = to_lower(tokens[1]);
        if (!is_storage_class(cls)) continue;
        records::StorageController c;
        c.model = tokens[3];
        c.vendor = tokens[2];
        c.controller_type = controller_type(cls);
        c.detail_source = "vendor_cli";
        out.push_back(std::move(c));
    }

    auto lines = split_lines(mdstat);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        std::string_view line = lines[i];
        if (!starts_with(line, "md")) continue;
        std::size_t sep = line.find(" : ", 2);
        if (sep == std::string_view::npos) continue;
        std::string_view rest = line.substr(sep + 3);
        if (!starts_with(rest, "active")) continue;
        records::StorageController c;
        c.model = std::string(line.substr(0, sep));
        for (std::string_view word : split_ws(rest)) {
            if (word.size() >= 4 && starts_with(word, "raid")) {
                c.raid_level = to_upper(word);
                break;
            }
        }
        std::string status = "Healthy";
        for (std::size_t j = i + 1; j < lines.size(); ++j) {
            std::string_view next = lines[j];
            if (trim(next).empty()) break;
            if (contains(next, "recovery") || contains(next, "resync") ||
                contains(next, "reshape")) {
                status = "Rebuilding";
                break;
            }
            if (auto map = member_map(next); map && contains(*map, "_")) status = "Degraded";
        }
        c.vendor = "Linux MD";
        c.controller_type = "sw_raid";
        c.detail_source = "proc_mdstat";
        c.array_status = status;
        out.push_back(std::move(c));
    }
    return out;
}

}  // namespace rmm_platform_linux::hardware_parse
