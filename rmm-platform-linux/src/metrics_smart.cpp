#include "rmm_platform_linux/metrics_smart.hpp"
#include <rmm_base/json.hpp>

#include <algorithm>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "rmm_platform_linux/metrics_disks.hpp"
#include "text_util.hpp"

namespace rmm_platform_linux::metrics_smart {

using namespace detail;

tl::expected<std::optional<bool>, RmmError> parse_smartctl_json(std::string_view text) {
    nlohmann::json doc;
    auto parsed = rmm_base::json::parse_bounded(text);
    if (!parsed)
        return tl::unexpected(RmmError::collection_failed(std::string("smartctl json parse: ") +
                                                          parsed.error().to_string()));
    doc = std::move(*parsed);
    if (!doc.is_object()) return false;
    auto status = doc.find("smart_status");
    if (status == doc.end()) return std::optional<bool>{};
    if (!status->is_object()) return false;
    auto passed = status->find("passed");
    if (passed == status->end() || !passed->is_boolean()) return false;
    return passed->get<bool>();
}

std::vector<std::string> smartctl_args(const std::string& device_path) {
    return {"-j", "-A", "-H", device_path};
}

namespace {

// smartctl for the devices of /sys/block except loop, ram, dm- and sr devices, and when
// `wanted` is given, except those it does not list.
SmartList collect_smart(const HostContext& ctx, const std::vector<std::string>* wanted) {
    SmartList out;
    auto entries = fsread::list_dir(ctx.path("/sys/block"));
    if (!entries) return out;
    for (const std::string& name : *entries) {
        if (starts_with(name, "loop") || starts_with(name, "ram") || starts_with(name, "dm-") ||
            starts_with(name, "sr"))
            continue;
        std::string device = "/dev/" + name;
        if (wanted != nullptr && std::find(wanted->begin(), wanted->end(), device) == wanted->end())
            continue;
        auto run = cmd_util::run_bounded(
            *ctx.commands, cmd_util::Command("smartctl", smartctl_args(device)),
            cmd_util::kProbeCap, cmd_util::kSmallErrCap, cmd_util::kDeadline);
        if (!run) continue;  // "smartctl: {}" is dropped
        auto verdict = parse_smartctl_json(utf8_lossy(run->stdout_bytes));
        if (!verdict || !*verdict) continue;
        out.emplace_back(device, **verdict);
    }
    return out;
}

// Mount point → whole device, the first line of a mount point winning.
std::unordered_map<std::string, std::string> whole_devices_by_mount(std::string_view mounts_bytes) {
    std::unordered_map<std::string, std::string> map;
    for (const auto& m : metrics_disks::parse_mount_lines(mounts_bytes)) {
        if (m.device.size() < 5 || !starts_with(m.device, "/dev/")) continue;
        map.try_emplace(m.mount_point, whole_device(m.device));
    }
    return map;
}

}  // namespace

SmartList collect_smart_all(const HostContext& ctx) {
    return collect_smart(ctx, nullptr);
}

SmartList collect_smart_of(const HostContext& ctx, const std::vector<std::string>& wanted) {
    return collect_smart(ctx, &wanted);
}

std::string whole_device(std::string_view device) {
    if (starts_with(device, "/dev/mapper/") || starts_with(device, "/dev/dm-") ||
        starts_with(device, "/dev/md") || starts_with(device, "/dev/loop"))
        return std::string(device);
    std::string_view name = device.substr(5);
    auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
    if (starts_with(name, "nvme") || starts_with(name, "mmcblk")) {
        std::size_t p = name.rfind('p');
        if (p != std::string_view::npos && p > 0 && p + 1 < name.size() && is_digit(name[p - 1]) &&
            std::all_of(name.begin() + static_cast<std::ptrdiff_t>(p) + 1, name.end(), is_digit))
            return "/dev/" + std::string(name.substr(0, p));
        return std::string(device);
    }
    std::size_t end = name.size();
    while (end > 0 && is_digit(name[end - 1])) --end;
    if (end < name.size() && end > 0) return "/dev/" + std::string(name.substr(0, end));
    return std::string(device);
}

void apply_smart(std::string_view mounts_bytes, std::vector<records::DiskMetrics>& disks,
                 const SmartList& smart) {
    const auto map = whole_devices_by_mount(mounts_bytes);
    if (disks.empty() || map.empty() || smart.empty()) return;
    for (auto& disk : disks) {
        auto it = map.find(disk.mount_point);
        if (it == map.end()) continue;
        auto entry = std::find_if(smart.begin(), smart.end(),
                                  [&](const auto& s) { return s.first == it->second; });
        if (entry != smart.end()) disk.smart_healthy = entry->second;
    }
}

std::vector<std::string> devices_of_disks(std::string_view mounts_bytes,
                                          const std::vector<records::DiskMetrics>& disks) {
    std::vector<std::string> out;
    if (disks.empty()) return out;
    const auto map = whole_devices_by_mount(mounts_bytes);
    for (const auto& disk : disks) {
        auto it = map.find(disk.mount_point);
        if (it == map.end()) continue;
        if (std::find(out.begin(), out.end(), it->second) == out.end()) out.push_back(it->second);
    }
    return out;
}

}  // namespace rmm_platform_linux::metrics_smart
