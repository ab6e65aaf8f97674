#include "rmm_platform_linux/processes.hpp"

#include <pwd.h>

#include <algorithm>
#include <thread>
#include <unordered_map>

#include "rmm_platform_linux/process_parse.hpp"
#include "text_util.hpp"

namespace rmm_platform_linux::processes {

using namespace detail;

namespace {

// /proc/{pid}/stat read as bytes and decoded lossily, so a non-UTF-8 name still counts.
std::optional<process_parse::PidStat> read_stat(const std::filesystem::path& proc,
                                                const std::string& pid) {
    auto bytes = fsread::read_bytes(proc / pid / "stat");
    if (!bytes) return std::nullopt;
    auto parsed = process_parse::parse_pid_stat(utf8_lossy(*bytes));
    if (!parsed) return std::nullopt;
    return std::move(*parsed);
}

std::string user_name(std::uint32_t uid) {
    struct passwd pw {};
    struct passwd* result = nullptr;
    std::vector<char> buf(16384);
    if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &result) == 0 && result != nullptr)
        return result->pw_name;
    return std::to_string(uid);
}

}  // namespace

std::uint64_t total_system_jiffies(const HostContext& ctx) {
    auto text = fsread::read_text_opt(ctx.path("/proc/stat"));
    if (!text) return 0;
    for (std::string_view line : split_lines(*text)) {
        if (!starts_with(line, "cpu ")) continue;
        auto tokens = split_ws(line);
        std::uint64_t sum = 0;
        for (std::size_t i = 1; i < tokens.size(); ++i)
            if (auto v = parse_u64(tokens[i])) sum += *v;
        return sum;
    }
    return 0;
}

tl::expected<std::vector<records::ProcessTop>, RmmError> LinuxProcesses::collect_top(
    std::size_t n) const {
    auto proc = ctx_.path("/proc");
    std::vector<std::string> pids;
    if (auto entries = fsread::list_dir(proc))
        for (auto& e : *entries)
            if (parse_u32(e)) pids.push_back(std::move(e));
    if (pids.empty()) return tl::unexpected(RmmError::collection_failed("no pids in /proc"));

    std::uint64_t t0 = total_system_jiffies(ctx_);
    std::unordered_map<std::string, std::uint64_t> first;
    for (const auto& pid : pids)
        if (auto s = read_stat(proc, pid)) first.emplace(pid, s->utime + s->stime);
    std::this_thread::sleep_for(ctx_.timing.process_sample);
    std::uint64_t t1 = total_system_jiffies(ctx_);
    std::uint64_t system_delta = t1 > t0 ? t1 - t0 : 0;

    std::uint64_t mem_total_kb = 0;
    if (auto mi = fsread::read_text_opt(ctx_.path("/proc/meminfo"))) {
        for (std::string_view line : split_lines(*mi)) {
            if (!starts_with(line, "MemTotal:")) continue;
            auto t = split_ws(line.substr(9));
            if (!t.empty()) mem_total_kb = parse_u64(t[0]).value_or(0);
            break;
        }
    }

    std::unordered_map<std::uint32_t, std::string> users;
    std::vector<records::ProcessTop> out;
    for (const auto& pid : pids) {
        auto s = read_stat(proc, pid);
        if (!s) continue;
        std::uint64_t ticks = s->utime + s->stime;
        auto it = first.find(pid);
        std::uint64_t cpu_delta =
            (it != first.end() && it->second <= ticks) ? ticks - it->second : 0;
        process_parse::PidStatus st;
        if (auto text = fsread::read_bytes(proc / pid / "status"))
            st = process_parse::parse_pid_status(utf8_lossy(*text));
        records::ProcessTop p;
        p.pid = *parse_u32(pid);
        p.name = std::move(s->name);
        p.ram_bytes = mul_sat(st.vm_rss_kb, 1024);
        p.ram_pct = mem_total_kb == 0 ? 0.0f
                                      : percent_f32(static_cast<double>(st.vm_rss_kb),
                                                    static_cast<double>(mem_total_kb));
        p.cpu_pct = system_delta == 0
                        ? 0.0f
                        : static_cast<float>(std::min(static_cast<double>(cpu_delta) /
                                                          static_cast<double>(system_delta) * 100.0,
                                                      100.0));
        auto u = users.find(st.uid);
        if (u == users.end()) u = users.emplace(st.uid, user_name(st.uid)).first;
        p.user = u->second;
        out.push_back(std::move(p));
    }
    std::stable_sort(out.begin(), out.end(),
                     [](const auto& a, const auto& b) { return a.ram_bytes > b.ram_bytes; });
    if (out.size() > n) out.resize(n);
    return out;
}

}  // namespace rmm_platform_linux::processes
