#include "rmm_platform_linux/proc_reader.hpp"

#include <algorithm>
#include <limits>

#include "text_util.hpp"

namespace rmm_platform_linux::proc_reader {

using namespace detail;

namespace {
std::uint64_t add_sat(std::uint64_t a, std::uint64_t b) noexcept {
    std::uint64_t r = 0;
    if (__builtin_add_overflow(a, b, &r)) return std::numeric_limits<std::uint64_t>::max();
    return r;
}
bool is_digit(char c) noexcept {
    return c >= '0' && c <= '9';
}
}  // namespace

std::uint64_t CpuTimes::total() const noexcept {
    std::uint64_t t = 0;
    for (std::uint64_t v :
         {user, nice, system, idle, iowait, irq, softirq, steal, guest, guest_nice})
        t = add_sat(t, v);
    return t;
}

std::uint64_t CpuTimes::idle_part() const noexcept {
    return add_sat(idle, iowait);
}

ProcStat parse_proc_stat(std::string_view text) {
    ProcStat out;
    for (std::string_view line : split_lines(text)) {
        if (line.size() < 3 || !starts_with(line, "cpu")) continue;
        auto tokens = split_ws(line);
        if (tokens.empty()) continue;
        std::vector<std::uint64_t> values;
        for (std::size_t i = 1; i < tokens.size(); ++i)
            if (auto v = parse_u64(tokens[i])) values.push_back(*v);
        if (values.size() < 4) continue;
        values.resize(std::max<std::size_t>(values.size(), 10), 0);
        CpuTimes t{values[0], values[1], values[2], values[3], values[4],
                   values[5], values[6], values[7], values[8], values[9]};
        if (tokens[0] == "cpu")
            out.total = t;
        else
            out.per_cpu.push_back(t);
    }
    return out;
}

float cpu_usage_percent(const CpuTimes& previous, const CpuTimes& current) {
    std::uint64_t prev_total = previous.total();
    std::uint64_t cur_total = current.total();
    if (cur_total <= prev_total) return 0.0f;
    std::uint64_t total_delta = cur_total - prev_total;
    std::uint64_t idle_delta = current.idle_part() >= previous.idle_part()
                                   ? current.idle_part() - previous.idle_part()
                                   : 0;
    double busy = static_cast<double>(total_delta) - static_cast<double>(idle_delta);
    if (busy < 0) busy = 0;
    double pct = busy / static_cast<double>(total_delta) * 100.0;
    return static_cast<float>(std::min(pct, 100.0));
}

MemInfo parse_proc_meminfo(std::string_view text) {
    MemInfo out;
    for (std::string_view line : split_lines(text)) {
        std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        std::string_view key = trim(line.substr(0, colon));
        auto tokens = split_ws(line.substr(colon + 1));
        std::uint64_t value = 0;
        if (!tokens.empty()) value = parse_u64(tokens[0]).value_or(0);
        if (key == "MemTotal")
            out.mem_total_kb = value;
        else if (key == "MemAvailable")
            out.mem_available_kb = value;
        else if (key == "SwapTotal")
            out.swap_total_kb = value;
        else if (key == "SwapFree")
            out.swap_free_kb = value;
    }
    return out;
}

std::vector<DiskstatsRow> parse_proc_diskstats(std::string_view text) {
    std::vector<DiskstatsRow> rows;
    for (std::string_view line : split_lines(text)) {
        auto t = split_ws(line);
        if (t.size() < 14) continue;
        DiskstatsRow row;
        row.name = std::string(t[2]);
        row.reads_completed = parse_u64(t[3]).value_or(0);
        row.sectors_read = parse_u64(t[5]).value_or(0);
        row.writes_completed = parse_u64(t[7]).value_or(0);
        row.sectors_written = parse_u64(t[9]).value_or(0);
        rows.push_back(std::move(row));
    }
    return rows;
}

namespace {
bool is_whole_disk(std::string_view name) {
    if (starts_with(name, "ram") || starts_with(name, "loop") || starts_with(name, "dm-"))
        return false;
    const bool ends_digit = !name.empty() && is_digit(name.back());
    if (ends_digit &&
        (starts_with(name, "sd") || starts_with(name, "vd") || starts_with(name, "hd")))
        return false;
    if (ends_digit && starts_with(name, "nvme") && name.find('p') != std::string_view::npos)
        return false;
    return true;
}
}  // namespace

std::vector<DiskstatsRow> filter_physical_disks(const std::vector<DiskstatsRow>& rows) {
    std::vector<DiskstatsRow> out;
    for (const auto& row : rows)
        if (is_whole_disk(row.name)) out.push_back(row);
    return out;
}

}  // namespace rmm_platform_linux::proc_reader
