#include "rmm_platform_linux/metrics_disks.hpp"

#include <array>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_set>

#include <rmm_base/log.hpp>
#include <rmm_base/text.hpp>

#include "text_util.hpp"

namespace rmm_platform_linux::metrics_disks {

using namespace detail;

namespace {

constexpr std::string_view kTarget = "rmm_platform_linux::metrics_disks";

constexpr std::array<std::string_view, 11> kNetworkTypes = {
    "9p",   "nfs",   "smb",       "nfs4",       "cifs",       "smb3",
    "ceph", "smbfs", "glusterfs", "fuse.sshfs", "fuse.rclone"};

// Mount points whose time-limited status call is still running in the background.
std::mutex g_stuck_mutex;
std::set<std::string> g_stuck;

bool is_stuck(const std::string& mp) {
    std::lock_guard lock(g_stuck_mutex);
    return g_stuck.count(mp) != 0;
}

// Runs `fn` on a helper thread and waits at most `limit`. On overrun the thread is left to
// finish on its own (a call blocked on a dead server cannot be interrupted); the mount point
// stays marked until it does. Returns nothing on overrun.
template <typename T>
std::optional<std::optional<T>> call_with_limit(const std::string& mount_point,
                                                std::function<std::optional<T>()> fn,
                                                std::chrono::milliseconds limit) {
    struct State {
        std::mutex m;
        std::condition_variable cv;
        bool done = false;
        std::optional<T> result;
    };
    auto state = std::make_shared<State>();
    {
        std::lock_guard lock(g_stuck_mutex);
        g_stuck.insert(mount_point);
    }
    std::thread([state, fn = std::move(fn), mount_point] {
        auto r = fn();
        {
            std::lock_guard lock(state->m);
            state->result = std::move(r);
            state->done = true;
        }
        state->cv.notify_all();
        std::lock_guard lock(g_stuck_mutex);
        g_stuck.erase(mount_point);
    }).detach();
    std::unique_lock lock(state->m);
    if (!state->cv.wait_for(lock, limit, [&] { return state->done; })) return std::nullopt;
    return std::move(state->result);
}

}  // namespace

std::string unescape_mount_field(std::string_view field) {
    return rmm_base::text::unescape_octal(field);
}

std::vector<MountLine> parse_mount_lines(std::string_view bytes) {
    std::vector<MountLine> out;
    for (std::string_view line : split_lines(bytes)) {
        // Fields are separated by blanks; blanks inside a field are escaped.
        std::vector<std::string_view> f;
        std::size_t i = 0;
        while (i < line.size() && f.size() < 3) {
            while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
            std::size_t start = i;
            while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
            if (i > start) f.push_back(line.substr(start, i - start));
        }
        if (f.size() < 3) continue;
        MountLine m;
        m.device = utf8_lossy(unescape_mount_field(f[0]));
        m.mount_point_bytes = unescape_mount_field(f[1]);
        m.mount_point = utf8_lossy(m.mount_point_bytes);
        m.fs_type = utf8_lossy(unescape_mount_field(f[2]));
        out.push_back(std::move(m));
    }
    return out;
}

bool is_network_fs(std::string_view fs_type) noexcept {
    for (auto t : kNetworkTypes)
        if (fs_type == t) return true;
    return false;
}

bool is_listed(const MountLine& m) noexcept {
    if (starts_with(m.mount_point, "/snap/") || starts_with(m.mount_point, "/var/lib/docker/"))
        return false;
    if (starts_with(m.device, "/dev/")) return true;
    return is_network_fs(m.fs_type);
}

std::optional<records::DiskMetrics> disk_metrics(const MountLine& m, const FsUsage& usage) {
    std::uint64_t total = mul_sat(usage.fragment_size, usage.blocks);
    std::uint64_t available = mul_sat(usage.fragment_size, usage.blocks_available);
    if (total == 0) return std::nullopt;
    records::DiskMetrics d;
    d.mount_point = m.mount_point;
    d.fs_type = m.fs_type;
    d.total_bytes = total;
    d.used_bytes = total > available ? total - available : 0;
    d.usage_percent = percent_f32(static_cast<double>(d.used_bytes), static_cast<double>(total));
    return d;
}

tl::expected<std::vector<records::DiskMetrics>, RmmError> collect_disks(const HostContext& ctx) {
    auto bytes = fsread::read_bytes(ctx.path("/proc/self/mounts"));
    if (!bytes)
        return tl::unexpected(
            RmmError::collection_failed("/proc/self/mounts: " + bytes.error().to_string()));

    std::vector<records::DiskMetrics> out;
    std::unordered_set<std::uint64_t> seen;
    auto& probe = ctx.filesystems;
    for (const MountLine& m : parse_mount_lines(*bytes)) {
        if (!is_listed(m)) continue;
        if (m.mount_point_bytes.find('\0') != std::string::npos) continue;
        const std::string& path = m.mount_point_bytes;
        std::optional<std::uint64_t> dev;
        std::optional<FsUsage> usage;
        if (is_network_fs(m.fs_type)) {
            if (is_stuck(path)) {
                rmm_base::log::debug(kTarget, "previous status call still pending; skipping",
                                     {{"event", "telemetry.collector.disk_stat_pending"},
                                      {"mount_point", m.mount_point}});
                continue;
            }
            auto limit = ctx.timing.network_fs_timeout;
            auto warn_timeout = [&] {
                rmm_base::log::warn(kTarget, "network filesystem did not answer in time; skipping",
                                    {{"event", "telemetry.collector.disk_stat_timeout"},
                                     {"mount_point", m.mount_point},
                                     {"fs_type", m.fs_type},
                                     {"timeout_ms", limit.count()}});
            };
            auto timed_dev = call_with_limit<std::uint64_t>(
                path, [probe, path] { return probe->device_of(path); }, limit);
            if (!timed_dev) {
                warn_timeout();
                continue;
            }
            dev = *timed_dev;
            if (!dev || !seen.insert(*dev).second) continue;
            auto timed_usage = call_with_limit<FsUsage>(
                path, [probe, path] { return probe->usage_of(path); }, limit);
            if (!timed_usage) {
                warn_timeout();
                continue;
            }
            usage = *timed_usage;
        } else {
            dev = probe->device_of(path);
            if (!dev || !seen.insert(*dev).second) continue;
            usage = probe->usage_of(path);
        }
        if (!usage) continue;  // "statvfs({}) failed": not reported
        if (auto d = disk_metrics(m, *usage)) out.push_back(std::move(*d));
    }
    return out;
}

}  // namespace rmm_platform_linux::metrics_disks
