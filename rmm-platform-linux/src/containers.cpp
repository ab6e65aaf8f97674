#include "rmm_platform_linux/containers.hpp"
#include <rmm_base/json.hpp>

#include <cmath>
#include <cstdlib>
#include <limits>

#include <nlohmann/json.hpp>

#include "text_util.hpp"

namespace rmm_platform_linux::containers {

using namespace detail;
using nlohmann::json;

namespace {

std::string string_field(const json& row, const char* key) {
    auto it = row.find(key);
    return (it != row.end() && it->is_string()) ? it->get<std::string>() : std::string();
}

// The first of `keys` that the row holds at all.
const json* first_present(const json& row, std::initializer_list<const char*> keys) {
    for (const char* k : keys)
        if (auto it = row.find(k); it != row.end()) return &*it;
    return nullptr;
}

}  // namespace

bool binary_on_path(std::string_view name, const std::optional<std::string>& search_path) {
    const std::string path = (search_path && is_valid_utf8(*search_path))
                                 ? *search_path
                                 : std::string("/usr/bin:/bin:/usr/sbin:/sbin");
    for (std::string_view dir : split_char(path, ':'))
        if (fsread::exists(std::filesystem::path(dir) / std::string(name))) return true;
    return false;
}

std::vector<records::ContainerInfo> parse_ps(std::string_view text, std::string_view runtime) {
    std::vector<records::ContainerInfo> out;
    for (std::string_view raw : split_lines(text)) {
        std::string_view line = trim(raw);
        if (line.empty()) continue;
        json row = rmm_base::json::parse_bounded(line).value_or(
            nlohmann::json(nlohmann::json::value_t::discarded));
        if (row.is_discarded() || !row.is_object()) continue;
        std::string id = string_field(row, "ID");
        if (id.empty()) continue;
        records::ContainerInfo c;
        c.id = id;
        std::string names = string_field(row, "Names");
        c.name = std::string(trim(std::string_view(names).substr(0, names.find(','))));
        if (c.name.empty()) c.name = id;
        c.image = string_field(row, "Image");
        c.status = string_field(row, "Status");
        c.created = string_field(row, "CreatedAt");
        c.ports = string_field(row, "Ports");
        std::string state = string_field(row, "State");
        c.state = state.empty() ? state_from_status(c.status) : to_lower(state);
        c.health = health_from_status(c.status);
        c.runtime = std::string(runtime);
        out.push_back(std::move(c));
    }
    return out;
}

UsageIndex parse_stats(std::string_view text) {
    UsageIndex index;
    for (std::string_view raw : split_lines(text)) {
        std::string_view line = trim(raw);
        if (line.empty()) continue;
        json row = rmm_base::json::parse_bounded(line).value_or(
            nlohmann::json(nlohmann::json::value_t::discarded));
        if (row.is_discarded() || !row.is_object()) continue;
        const json* key = first_present(row, {"ID", "Container", "id"});
        if (key == nullptr || !key->is_string() || key->get_ref<const std::string&>().empty())
            continue;
        Usage u;
        if (const json* cpu = first_present(row, {"CPUPerc", "cpu_percent"});
            cpu && cpu->is_string())
            u.cpu_pct = parse_percent(cpu->get_ref<const std::string&>());
        if (const json* mem = first_present(row, {"MemUsage", "mem_usage"});
            mem && mem->is_string())
            std::tie(u.mem_bytes, u.mem_limit_bytes) =
                parse_mem_usage(mem->get_ref<const std::string&>());
        index[key->get<std::string>()] = u;
    }
    return index;
}

std::string state_from_status(std::string_view status) {
    std::string s = to_lower(status);
    if (s.empty()) return {};
    for (auto [prefix, state] : {std::pair<std::string_view, std::string_view>{"up", "running"},
                                 {"exited", "exited"},
                                 {"paused", "paused"},
                                 {"restarting", "restarting"},
                                 {"created", "created"},
                                 {"dead", "dead"}})
        if (starts_with(s, prefix)) return std::string(state);
    return {};
}

std::string health_from_status(std::string_view status) {
    std::string s = to_lower(status);
    if (contains(s, "(healthy)")) return "healthy";
    if (contains(s, "(unhealthy)")) return "unhealthy";
    if (contains(s, "health: starting") || contains(s, "(starting)")) return "starting";
    return {};
}

float parse_percent(std::string_view text) {
    std::string_view t = trim(text);
    while (!t.empty() && t.back() == '%') t.remove_suffix(1);
    return parse_f32(trim(t)).value_or(0.0f);
}

std::pair<std::uint64_t, std::uint64_t> parse_mem_usage(std::string_view text) {
    auto pieces = split_char(text, '/');
    if (pieces.size() == 1) return {parse_size(text), 0};
    return {parse_size(pieces[0]), parse_size(pieces[1])};
}

std::uint64_t parse_size(std::string_view text) {
    std::string_view t = trim(text);
    if (t.empty() || t == "--") return 0;
    std::size_t n = 0;
    while (n < t.size() && ((t[n] >= '0' && t[n] <= '9') || t[n] == '.')) ++n;
    double number = parse_f64(t.substr(0, n)).value_or(0.0);
    std::string unit = to_lower(trim(t.substr(n)));
    double mult = 1;
    if (unit == "kb")
        mult = 1e3;
    else if (unit == "mb")
        mult = 1e6;
    else if (unit == "gb")
        mult = 1e9;
    else if (unit == "tb")
        mult = 1e12;
    else if (unit == "kib")
        mult = 1024.0;
    else if (unit == "mib")
        mult = 1048576.0;
    else if (unit == "gib")
        mult = 1073741824.0;
    else if (unit == "tib")
        mult = 1099511627776.0;
    double v = number * mult;
    if (std::isnan(v) || v < 0) return 0;
    if (v >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(v);
}

records::ContainerSnapshot collect_containers(const HostContext& ctx) {
    return collect_containers(ctx, ctx.search_path);
}

records::ContainerSnapshot collect_containers(const HostContext& ctx,
                                              const std::optional<std::string>& search_path) {
    records::ContainerSnapshot snap;
    std::string runtime;
    if (binary_on_path("docker", search_path))
        runtime = "docker";
    else if (binary_on_path("podman", search_path))
        runtime = "podman";
    else
        return snap;
    snap.runtime = runtime;

    auto ps = cmd_util::probe_stdout_lossy(
        *ctx.commands, cmd_util::Command(runtime, {"ps", "--no-trunc", "--format", "{{json .}}"}),
        "containers.ps");
    if (!ps) return snap;
    snap.items = parse_ps(*ps, runtime);

    auto stats = cmd_util::probe_stdout_lossy(
        *ctx.commands,
        cmd_util::Command(runtime, {"stats", "--no-stream", "--format", "{{json .}}"}),
        "containers.stats");
    if (!stats) return snap;
    UsageIndex index = parse_stats(*stats);
    if (index.empty()) return snap;
    snap.stats_available = true;
    for (auto& c : snap.items) {
        const Usage* match = nullptr;
        if (auto it = index.find(c.id); it != index.end()) {
            match = &it->second;
        } else {
            for (const auto& [key, usage] : index) {
                if (!key.empty() && (starts_with(c.id, key) || starts_with(key, c.id))) {
                    match = &usage;
                    break;
                }
            }
        }
        if (match) {
            c.mem_bytes = match->mem_bytes;
            c.mem_limit_bytes = match->mem_limit_bytes;
            c.cpu_pct = match->cpu_pct;
        }
    }
    return snap;
}

}  // namespace rmm_platform_linux::containers
