#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include <rmm_base/unique_fd.hpp>

#include "../text_util.hpp"
#include "probe_run.hpp"
#include "rmm_platform_linux/security/posture.hpp"

namespace rmm_platform_linux::security::av {

using namespace rmm_platform_linux::detail;

namespace {

bool regular_file(const std::filesystem::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool any_exists(const HostContext& ctx, std::initializer_list<std::string_view> paths) {
    for (auto p : paths)
        if (fsread::exists(ctx.path(p))) return true;
    return false;
}

// A directory of the search path holds a regular file "bdscan"; empty and relative
// elements are skipped.
bool bdscan_on_path(const HostContext& ctx, const std::optional<std::string>& search_path) {
    if (!search_path) return false;
    for (auto dir : split_char(*search_path, ':')) {
        if (dir.empty() || dir.front() != '/') continue;
        if (regular_file(ctx.path(std::string(dir) + "/bdscan"))) return true;
    }
    return false;
}

std::optional<std::string> clamd_version(const HostContext& ctx) {
    auto out = security::detail::run_probe(ctx, cmd_util::Command("clamd", {"--version"}));
    if (!out) return std::nullopt;
    const std::string text = utf8_lossy(out->stdout_bytes);
    std::string_view head = text;
    if (auto slash = head.find('/'); slash != std::string_view::npos) head = head.substr(0, slash);
    head = trim(head);
    if (head.empty()) return std::nullopt;
    return std::string(head);
}

std::optional<std::string> clamav_last_scan(const HostContext& ctx) {
    for (auto log : {"/var/log/clamav/clamav.log", "/var/log/clamav/freshclam.log",
                     "/var/log/clamav/clamscan.log"}) {
        auto tail = read_log_tail(ctx.path(log));
        if (!tail) continue;
        if (auto t = parse_last_scan_timestamp(*tail)) return t;
    }
    return std::nullopt;
}

AntivirusState found(std::string product, bool enabled) {
    AntivirusState s;
    s.installed = true;
    s.product_name = std::move(product);
    s.enabled = enabled;
    s.up_to_date = false;
    s.real_time_protection = enabled;
    return s;
}

}  // namespace

bool systemctl_is_active(const HostContext& ctx, const std::string& unit) {
    auto out =
        security::detail::run_probe(ctx, cmd_util::Command("systemctl", {"is-active", unit}));
    return out && out->status.success() && trim(utf8_lossy(out->stdout_bytes)) == "active";
}

std::optional<std::string> parse_last_scan_timestamp(std::string_view log) {
    auto lines = split_lines(log);
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
        std::string_view line = *it;
        if (!contains(line, "Scanned files:") && !contains(line, "END Scan")) continue;
        if (auto arrow = line.find(" -> "); arrow != std::string_view::npos)
            line = line.substr(0, arrow);
        return std::string(trim(line));
    }
    return std::nullopt;
}

std::optional<std::string> read_log_tail(const std::filesystem::path& path) {
    rmm_base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd) return std::nullopt;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return std::nullopt;
    const auto size = static_cast<std::uint64_t>(st.st_size);
    const std::uint64_t start = size > kLogTailBytes ? size - kLogTailBytes : 0;
    if (::lseek(fd.get(), static_cast<off_t>(start), SEEK_SET) < 0) return std::nullopt;
    std::string bytes;
    char buf[16384];
    while (bytes.size() < kLogTailBytes) {
        const std::size_t want = std::min(sizeof buf, kLogTailBytes - bytes.size());
        const ssize_t n = ::read(fd.get(), buf, want);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (n == 0) break;
        bytes.append(buf, static_cast<std::size_t>(n));
    }
    std::string text = utf8_lossy(bytes);
    if (size > kLogTailBytes)
        if (auto nl = text.find('\n'); nl != std::string::npos) text.erase(0, nl + 1);
    return text;
}

AntivirusState detect_av(const HostContext& ctx) {
    return detect_av(ctx, ctx.search_path);
}

AntivirusState detect_av(const HostContext& ctx, const std::optional<std::string>& search_path) {
    if (any_exists(ctx, {"/lib/systemd/system/clamav-daemon.service",
                         "/etc/systemd/system/clamav-daemon.service", "/usr/bin/clamd"})) {
        AntivirusState s;
        s.installed = true;
        s.product_name = "ClamAV";
        s.enabled = systemctl_is_active(ctx, "clamav-daemon.service");
        s.up_to_date = systemctl_is_active(ctx, "clamav-freshclam.service");
        s.last_scan_time = clamav_last_scan(ctx);
        s.engine_version = clamd_version(ctx);
        s.real_time_protection = false;
        return s;
    }
    if (any_exists(ctx, {"/opt/eset/esets/sbin/esets_daemon", "/opt/eset/esets/bin/esets_scan"}))
        return found("ESET File Security", systemctl_is_active(ctx, "esets.service"));
    if (bdscan_on_path(ctx, search_path) ||
        fsread::exists(ctx.path("/opt/bitdefender/bin/bdscan"))) {
        const bool on =
            systemctl_is_active(ctx, "bdsec.service") || systemctl_is_active(ctx, "bdsecd.service");
        return found("BitDefender", on);
    }
    if (any_exists(ctx, {"/opt/sophos-av/bin/savdstatus", "/opt/sophos-spl/bin/wdctl"})) {
        auto out = security::detail::run_probe(
            ctx, cmd_util::Command(ctx.path("/opt/sophos-av/bin/savdstatus").string()));
        const bool on = out && contains(utf8_lossy(out->stdout_bytes), "running");
        return found("Sophos Anti-Virus", on);
    }
    return AntivirusState{};
}

}  // namespace rmm_platform_linux::security::av
