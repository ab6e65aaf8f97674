// Device profile (what the registration sends about this host) and the identity record.
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <fstream>
#include <sstream>

#include <rmm_base/json.hpp>
#include <rmm_base/io_error.hpp>
#include <rmm_base/process.hpp>
#include <rmm_base/text.hpp>
#include <rmm_base/time.hpp>
#include <rmm_patching/pkgmgr.hpp>

#include "veltrane_agent_server/cli/enroll_flow.hpp"

namespace veltrane_agent_server::cli::enroll {

namespace fs = std::filesystem;
namespace text = rmm_base::text;

namespace {

constexpr std::size_t kMaxFileBytes = 4 * 1024 * 1024;

fs::path under(const fs::path& root, std::string_view absolute) {
    return root / fs::path(std::string(absolute)).relative_path();
}

// The file as UTF-8 text; none when it cannot be read or is not UTF-8.
std::optional<std::string> read_text(const fs::path& path) {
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

std::optional<ProgramOutput> run_program(const std::string& program, std::vector<std::string> args) {
    rmm_base::process::Command cmd;
    cmd.program = program;
    cmd.args = std::move(args);
    cmd.env = rmm_base::process::current_env();
    cmd.stderr_mode = rmm_base::process::OutputMode::Null;
    rmm_base::process::Limits limits;
    limits.stdout_cap = 64 * 1024;
    auto out = rmm_base::process::run(std::move(cmd), limits);
    if (!out) return std::nullopt;
    return ProgramOutput{out->stdout_bytes, out->status.success()};
}

void read_os_release(const fs::path& path, DeviceProfile& p) {
    auto content = read_text(path);
    if (!content) return;
    for (std::string_view line : split_lines(*content)) {
        std::size_t eq = line.find('=');
        if (eq == std::string_view::npos) continue;
        std::string_view key = line.substr(0, eq);
        std::string_view value = text::trim(line.substr(eq + 1));
        while (!value.empty() && value.front() == '"') value.remove_prefix(1);
        while (!value.empty() && value.back() == '"') value.remove_suffix(1);
        if (key == "ID") p.os_type = std::string(value);
        if (key == "VERSION_ID") p.os_version = std::string(value);
    }
}

std::optional<std::string> cpu_model_from(const fs::path& path) {
    auto content = read_text(path);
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

std::optional<std::uint64_t> mem_total_mb_from(const fs::path& path) {
    auto content = read_text(path);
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

bool hardware_id_acceptable(std::string_view contents) {
    std::string_view value = text::trim(contents);
    const std::string lower = text::to_lower_ascii(value);
    if (lower.size() < 8) return false;
    std::string alnum;
    for (char c : lower)
        if (std::isalnum(static_cast<unsigned char>(c))) alnum += c;
    if (alnum.size() <= 7) return false;
    if (alnum.find_first_not_of(alnum[0]) == std::string::npos) return false;
    if (lower == "default string" || lower == "not specified" || lower == "not available") return false;
    return true;
}

DeviceProfile gather_device_profile(const ProfileSources& src) {
    DeviceProfile p;
    if (auto h = read_text(under(src.root, "/etc/hostname"))) {
        p.hostname = std::string(text::trim(*h));
    } else if (auto out = run_program(src.hostname_program, {})) {
        p.hostname = std::string(text::trim(text::to_utf8_lossy(out->stdout_text)));
    } else {
        p.hostname = "unknown";
    }

    p.os_type = "linux";
    p.os_version = "unknown";
    read_os_release(under(src.root, "/etc/os-release"), p);

    p.kernel = "unknown";
    if (auto out = run_program(src.uname_program, {"-r"}); out && out->exited_zero)
        p.kernel = std::string(text::trim(text::to_utf8_lossy(out->stdout_text)));

    p.cpu_model = cpu_model_from(under(src.root, "/proc/cpuinfo"));
    p.cpu_cores = available_cpus();
    p.mem_total_mb = mem_total_mb_from(under(src.root, "/proc/meminfo"));

    rmm_patching::pkgmgr::DetectConfig detect;
    detect.os_release = under(src.root, "/etc/os-release");
    detect.os_release_fallback = under(src.root, "/usr/lib/os-release");
    p.pkg_family = std::string(rmm_patching::pkgmgr::to_text(rmm_patching::pkgmgr::detect_kind(detect)));

    for (const char* candidate : {"/sys/class/dmi/id/product_uuid", "/etc/machine-id"}) {
        auto contents = read_text(under(src.root, candidate));
        if (contents && hardware_id_acceptable(*contents)) {
            p.hardware_uuid = std::string(text::trim(*contents));
            break;
        }
    }
    return p;
}

nlohmann::ordered_json DeviceProfile::to_json() const {
    nlohmann::ordered_json j;
    j["hostname"] = hostname;
    j["os_type"] = os_type;
    j["os_version"] = os_version;
    j["kernel"] = kernel;
    j["cpu_model"] = cpu_model ? nlohmann::ordered_json(*cpu_model) : nlohmann::ordered_json(nullptr);
    j["cpu_cores"] = cpu_cores ? nlohmann::ordered_json(*cpu_cores) : nlohmann::ordered_json(nullptr);
    j["mem_total_mb"] = mem_total_mb ? nlohmann::ordered_json(*mem_total_mb) : nlohmann::ordered_json(nullptr);
    j["pkg_family"] = pkg_family;
    j["hardware_uuid"] = hardware_uuid;
    j["agent_variant"] = agent_variant;
    return j;
}

std::string Identity::to_json_text() const {
    auto opt = [](const std::optional<std::string>& v) {
        return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
    };
    nlohmann::ordered_json j;
    j["agent_id"] = agent_id;
    j["tenant_id"] = opt(tenant_id);
    j["client_id"] = opt(client_id);
    j["asset_id"] = opt(asset_id);
    j["credential_id"] = credential_id;
    j["server"] = server;
    j["enrolled_at"] = enrolled_at;
    j["agent_variant"] = agent_variant;
    if (signing_public_key) j["signing_public_key"] = *signing_public_key;
    if (signing_key_id) j["signing_key_id"] = *signing_key_id;
    return rmm_base::json::dump(j, 2);
}

std::string format_enrolled_at(std::chrono::system_clock::time_point tp) {
    const auto ns = std::chrono::time_point_cast<std::chrono::nanoseconds>(tp);
    const auto sub = ns.time_since_epoch().count() % 1000000000LL;
    int digits = 9;
    if (sub == 0)
        digits = 0;
    else if (sub % 1000000 == 0)
        digits = 3;
    else if (sub % 1000 == 0)
        digits = 6;
    return rmm_base::time::format_rfc3339(rmm_base::time::TimePoint(ns.time_since_epoch()), digits,
                                          rmm_base::time::UtcSuffix::PlusZero);
}

AppResult write_identity(const fs::path& path, const Identity& identity) {
    const fs::path parent = path.parent_path();
    if (!parent.empty()) {
        std::error_code ec;
        fs::create_directories(parent, ec);
        if (ec) return tl::unexpected(AppError(ec.message() + " (os error " + std::to_string(ec.value()) + ")")
                                          .context("mkdir " + parent.string()));
    }
    const std::string bytes = identity.to_json_text();
    fs::path tmp = path;
    tmp.replace_extension("json.tmp");

    auto os_fail = [](int err, std::string ctx) {
        return tl::unexpected(AppError(rmm_base::io_error_text(err)).context(std::move(ctx)));
    };
    // A temporary left by an earlier failed run is removed (unlink never follows a link).
    if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) return os_fail(errno, "write " + tmp.string());
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return os_fail(errno, "write " + tmp.string());
    auto fail_fd = [&](int err) {
        ::close(fd);
        return os_fail(err, "write " + tmp.string());
    };
    (void)::fchmod(fd, 0600);
    const char* data = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        ssize_t n = ::write(fd, data, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail_fd(errno);
        }
        data += n;
        left -= static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0) return fail_fd(errno);
    if (::close(fd) != 0) return os_fail(errno, "write " + tmp.string());
    if (::rename(tmp.c_str(), path.c_str()) != 0)
        return os_fail(errno, "rename " + tmp.string() + " → " + path.string());
    return {};
}

}  // namespace veltrane_agent_server::cli::enroll
