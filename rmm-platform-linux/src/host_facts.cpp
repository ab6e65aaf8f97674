#include "rmm_platform_linux/host_facts.hpp"

#include <sched.h>
#include <unistd.h>

#include <cctype>
#include <charconv>
#include <cmath>
#include <fstream>
#include <limits>
#include <vector>

#include <rmm_base/fs.hpp>
#include <rmm_base/text.hpp>

#include <rmm_common/os_release.hpp>
#include "rmm_platform_linux/cmd_util.hpp"
#include "rmm_platform_linux/package_manager.hpp"

namespace rmm_platform_linux::host_facts {
namespace {

namespace cu = cmd_util;
namespace text = rmm_base::text;

std::string_view first_field(std::string_view s) {
    std::size_t b = 0;
    while (b < s.size() && (s[b] == ' ' || s[b] == '\t' || s[b] == '\n' || s[b] == '\r' ||
                            s[b] == '\v' || s[b] == '\f'))
        ++b;
    std::size_t e = b;
    while (e < s.size() && !(s[e] == ' ' || s[e] == '\t' || s[e] == '\n' || s[e] == '\r' ||
                             s[e] == '\v' || s[e] == '\f'))
        ++e;
    return s.substr(b, e - b);
}

std::optional<double> parse_float(std::string_view field) {
    if (field.empty()) return std::nullopt;
    if (field.front() == '+') field.remove_prefix(1);
    double v = 0;
    const auto* end = field.data() + field.size();
    const auto r = std::from_chars(field.data(), end, v);
    if (r.ec != std::errc() || r.ptr != end) return std::nullopt;
    return v;
}

// --- device description helpers ---

constexpr std::size_t kMaxFileBytes = 4 * 1024 * 1024;

// The file as UTF-8 text; none when it cannot be read, is larger than 4 MiB or is not UTF-8.
std::optional<std::string> read_device_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string out;
    char buf[8192];
    while (in.read(buf, sizeof buf) || in.gcount() > 0) {
        out.append(buf, static_cast<std::size_t>(in.gcount()));
        if (out.size() > kMaxFileBytes) return std::nullopt;
    }
    if (in.bad()) return std::nullopt;
    if (!text::is_utf8(out)) return std::nullopt;
    return out;
}

std::vector<std::string_view> split_lines(std::string_view s) {
    std::vector<std::string_view> lines;
    while (!s.empty()) {
        std::size_t nl = s.find('\n');
        std::string_view line = s.substr(0, nl);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (nl == std::string_view::npos) break;
        s.remove_prefix(nl + 1);
    }
    return lines;
}

struct ProgramOutput {
    std::string stdout_text;
    bool exited_zero = false;
};

// The agent's own environment, 64 KiB of standard output, the collectors' deadline.
std::optional<ProgramOutput> run_program(const HostContext& host, const std::string& program,
                                         std::vector<std::string> args) {
    auto out = host.source().run(cu::Command(program, std::move(args)), 64 * 1024, 64 * 1024,
                                 cu::kDeadline);
    if (!out) return std::nullopt;
    return ProgramOutput{std::move(out->stdout_bytes), out->status.success()};
}

std::optional<std::string> cpu_model_from(const std::filesystem::path& path) {
    auto content = read_device_text(path);
    if (!content) return std::nullopt;
    for (std::string_view line : split_lines(*content)) {
        if (!line.starts_with("model name")) continue;
        std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) return std::nullopt;
        std::string_view rest = line.substr(colon + 1);
        rest = rest.substr(0, rest.find(':'));
        return std::string(text::trim(rest));
    }
    return std::nullopt;
}

std::optional<std::uint64_t> mem_total_mb_from(const std::filesystem::path& path) {
    auto content = read_device_text(path);
    if (!content) return std::nullopt;
    for (std::string_view line : split_lines(*content)) {
        if (!line.starts_with("MemTotal:")) continue;
        // The second white-space-separated word.
        std::vector<std::string_view> words;
        std::size_t i = 0;
        while (i < line.size() && words.size() < 2) {
            while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
            std::size_t start = i;
            while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i]))) ++i;
            if (i > start) words.push_back(line.substr(start, i - start));
        }
        if (words.size() < 2) return std::nullopt;
        auto kib = text::parse_int<std::uint64_t>(words[1], {.allow_plus = true});
        if (!kib) return std::nullopt;
        return *kib / 1024;
    }
    return std::nullopt;
}

std::optional<std::uint32_t> available_cpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0) {
        int n = CPU_COUNT(&set);
        if (n > 0) return static_cast<std::uint32_t>(n);
    }
    long n = ::sysconf(_SC_NPROCESSORS_ONLN);
    if (n > 0) return static_cast<std::uint32_t>(n);
    return std::nullopt;
}

}  // namespace

std::string hostname_or_env(const HostRoot& root, const std::optional<std::string>& env_hostname) {
    if (auto file = fsread::read_text_opt(root("/etc/hostname"))) {
        const auto trimmed = text::trim(*file);
        if (!trimmed.empty()) return std::string(trimmed);
    }
    if (env_hostname && text::is_utf8(*env_hostname)) return *env_hostname;
    return "unknown";
}

std::string hostname_or_unknown(const HostContext& host) {
    if (auto file = rmm_base::fs::read_file(host.path("/etc/hostname"), 64 * 1024)) {
        const auto name = text::trim(*file);
        if (!name.empty()) return std::string(name);
    }
    // The agent's own environment; bounded by the caller's limit as well.
    auto r = host.source().run(cu::Command("hostname"), 64 * 1024, 64 * 1024,
                               std::chrono::milliseconds(10'000));
    if (r && text::is_utf8(r->stdout_bytes)) {
        const auto name = text::trim(r->stdout_bytes);
        if (!name.empty()) return std::string(name);
    }
    return "unknown";
}

std::uint64_t parse_uptime_seconds(std::string_view s) {
    const auto v = parse_float(first_field(s));
    if (!v || std::isnan(*v) || *v <= 0) return 0;
    if (*v >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(*v);
}

double parse_load_average(std::string_view s) {
    return parse_float(first_field(s)).value_or(0.0);
}

std::uint64_t read_uptime_seconds(const HostRoot& root) {
    auto file = fsread::read_text_opt(root("/proc/uptime"));
    return file ? parse_uptime_seconds(*file) : 0;
}

double read_load_average(const HostRoot& root) {
    auto file = fsread::read_text_opt(root("/proc/loadavg"));
    return file ? parse_load_average(*file) : 0.0;
}

DeviceFacts read_device_facts(const HostContext& host, const DevicePrograms& programs) {
    DeviceFacts p;
    if (auto h = read_device_text(host.path("/etc/hostname"))) {
        p.hostname = std::string(text::trim(*h));
    } else if (auto out = run_program(host, programs.hostname, {})) {
        p.hostname = std::string(text::trim(text::to_utf8_lossy(out->stdout_text)));
    } else {
        p.hostname = "unknown";
    }

    p.os_type = "linux";
    p.os_version = "unknown";
    if (auto content = read_device_text(host.path("/etc/os-release"))) {
        namespace osr = rmm_common::os_release;
        const auto os = osr::parse(*content, {osr::Keys::AsWritten});
        if (os.id) p.os_type = *os.id;
        if (os.version_id) p.os_version = *os.version_id;
    }

    p.kernel = "unknown";
    if (auto out = run_program(host, programs.uname, {"-r"}); out && out->exited_zero)
        p.kernel = std::string(text::trim(text::to_utf8_lossy(out->stdout_text)));

    p.cpu_model = cpu_model_from(host.path("/proc/cpuinfo"));
    p.cpu_cores = available_cpus();
    p.mem_total_mb = mem_total_mb_from(host.path("/proc/meminfo"));
    p.package_manager = package_manager::detect(
        {host.path("/etc/os-release"), host.path("/usr/lib/os-release"), host.search_path});

    for (const char* candidate : {"/sys/class/dmi/id/product_uuid", "/etc/machine-id"}) {
        auto contents = read_device_text(host.path(candidate));
        if (contents && hardware_id_acceptable(*contents)) {
            p.hardware_uuid = std::string(text::trim(*contents));
            break;
        }
    }
    return p;
}

bool hardware_id_acceptable(std::string_view contents) {
    std::string_view value = text::trim(contents);
    const std::string lower = text::to_lower_ascii(value);
    if (lower.size() < 8) return false;
    std::string alnum;
    for (char c : lower)
        if (std::isalnum(static_cast<unsigned char>(c))) alnum += c;
    if (alnum.size() <= 7) return false;
    if (alnum.find_first_not_of(alnum[0]) == std::string::npos) return false;
    if (lower == "default string" || lower == "not specified" || lower == "not available")
        return false;
    return true;
}

}  // namespace rmm_platform_linux::host_facts
