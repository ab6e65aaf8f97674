#include <rmm_base/sandbox/cgroup.hpp>

#include <fcntl.h>
#include <linux/magic.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <sstream>

#include <rmm_base/io_error.hpp>
#include <rmm_base/log.hpp>
#include <rmm_base/text.hpp>

namespace rmm_base::sandbox::cgroup {

namespace {
// The log target keeps the name the records have always carried.
constexpr std::string_view kTarget = "rmm_scripts::cgroup::linux";
constexpr std::string_view kControllers = "+memory +pids +cpu";

std::string quoted(const std::filesystem::path& p) {
    return rmm_base::text::debug_quote(p.string());
}

Error cgroup_error(std::string detail) {
    return Error{Error::Kind::Cgroup, std::move(detail)};
}
}  // namespace

tl::expected<void, Error> write_file(const std::filesystem::path& path, std::string_view text) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return tl::unexpected(
            cgroup_error("open " + quoted(path) + ": " + rmm_base::io_error_text(errno)));
    std::string_view rest = text;
    tl::expected<void, Error> result{};
    while (!rest.empty()) {
        const ssize_t n = ::write(fd, rest.data(), rest.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            result = tl::unexpected(
                cgroup_error("write " + quoted(path) + ": " + rmm_base::io_error_text(errno)));
            break;
        }
        if (n == 0) {
            result = tl::unexpected(
                cgroup_error("write " + quoted(path) + ": failed to write whole buffer"));
            break;
        }
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
    ::close(fd);
    return result;
}

std::string memory_max_text(std::uint64_t memory_max_mb) {
    if (memory_max_mb >= (std::uint64_t{1} << 44)) return "18446744073709551615";
    return std::to_string(memory_max_mb << 20);
}

std::string cpu_max_text(std::uint32_t cpu_max_pct) {
    return std::to_string(static_cast<std::uint64_t>(cpu_max_pct) * 1000) + " 100000";
}

bool is_cgroup2_dir(const std::filesystem::path& dir) {
    struct statfs fs {};
    if (::statfs(dir.c_str(), &fs) != 0) return false;
    return static_cast<unsigned long>(fs.f_type) == CGROUP2_SUPER_MAGIC;
}

std::optional<std::string> unavailable_reason(const std::filesystem::path& base) {
    if (!is_cgroup2_dir(base)) return "no cgroup v2 file system at " + base.string();
    std::ifstream in(base / "cgroup.controllers");
    if (!in) return "cannot read " + (base / "cgroup.controllers").string();
    std::stringstream ss;
    ss << in.rdbuf();
    std::string missing;
    std::istringstream words(ss.str());
    std::string w;
    bool mem = false, pids = false, cpu = false;
    while (words >> w) {
        mem = mem || w == "memory";
        pids = pids || w == "pids";
        cpu = cpu || w == "cpu";
    }
    for (const auto& [name, has] :
         {std::pair<const char*, bool>{"memory", mem}, {"pids", pids}, {"cpu", cpu}}) {
        if (!has) missing += missing.empty() ? name : std::string(" ") + name;
    }
    if (!missing.empty()) return "controllers not available: " + missing;
    return std::nullopt;
}

tl::expected<void, Error> Scope::ensure_root(const std::filesystem::path& root) {
    std::error_code ec;
    std::filesystem::create_directories(root, ec);
    if (ec)
        return tl::unexpected(
            cgroup_error("mkdir " + quoted(root) + ": " + rmm_base::io_error_text(ec.value())));
    if (root.has_parent_path() && root.parent_path() != root)
        (void)write_file(root.parent_path() / "cgroup.subtree_control", kControllers);
    (void)write_file(root / "cgroup.subtree_control", kControllers);
    return {};
}

tl::expected<Scope, Error> Scope::create(const std::filesystem::path& root, std::string_view id,
                                         const types::CgroupLimits& limits) {
    if (auto r = ensure_root(root); !r) return tl::unexpected(r.error());
    std::filesystem::path dir = root / ("execution-" + std::string(id) + ".scope");
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec)
        return tl::unexpected(
            cgroup_error("mkdir " + quoted(dir) + ": " + rmm_base::io_error_text(ec.value())));
    const std::pair<const char*, std::string> files[] = {
        {"memory.max", memory_max_text(limits.memory_max_mb)},
        {"cpu.max", cpu_max_text(limits.cpu_max_pct)},
        {"pids.max", std::to_string(limits.pids_max)},
    };
    for (const auto& [name, text] : files) {
        auto w = write_file(dir / name, text);
        if (!w) return tl::unexpected(w.error());  // the directory stays
    }
    return Scope(std::move(dir), std::string(id));
}

Scope::Scope(Scope&& o) noexcept : dir_(std::move(o.dir_)), id_(std::move(o.id_)) {
    o.dir_.clear();
}

Scope& Scope::operator=(Scope&& o) noexcept {
    if (this != &o) {
        if (!dir_.empty()) {
            (void)kill_all();
            remove();
        }
        dir_ = std::move(o.dir_);
        id_ = std::move(o.id_);
        o.dir_.clear();
    }
    return *this;
}

Scope::~Scope() {
    if (dir_.empty()) return;
    (void)kill_all();
    remove();
}

tl::expected<void, Error> Scope::add_pid(std::uint32_t pid) const {
    return write_file(procs_path(), std::to_string(pid));
}

tl::expected<void, Error> Scope::kill_all() const {
    struct stat st {};
    const auto kill_file = dir_ / "cgroup.kill";
    if (::stat(kill_file.c_str(), &st) == 0) return write_file(kill_file, "1");
    // Without cgroup.kill, each listed pid is signalled. The kernel's list is a regular file
    // of a few bytes per process; anything else in its place (a device that reads for ever,
    // a FIFO) is not read, and the read stops at kMaxProcsBytes, so a drop cannot hang.
    const int fd = ::open(procs_path().c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return {};
    std::string text;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        char buf[4096];
        while (text.size() < kMaxProcsBytes) {
            const ssize_t n = ::read(fd, buf, std::min(sizeof buf, kMaxProcsBytes - text.size()));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            text.append(buf, static_cast<std::size_t>(n));
        }
        // A pid cut by the bound is not a pid: only whole lines count.
        if (text.size() >= kMaxProcsBytes) text.erase(text.rfind('\n') + 1);
    }
    ::close(fd);
    std::string_view rest = text;
    while (!rest.empty()) {
        const auto nl = rest.find('\n');
        const std::string_view line = rest.substr(0, nl);
        rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
        const auto pid = rmm_base::text::parse_int<std::int32_t>(rmm_base::text::trim(line));
        if (pid && *pid > 0) (void)::kill(*pid, SIGKILL);
    }
    return {};
}

void Scope::remove() const {
    if (::rmdir(dir_.c_str()) == 0 || errno == ENOENT) return;
    const int err = errno;
    rmm_base::log::warn(kTarget, "scope rmdir failed (non-fatal)",
                        {{"event", "cgroup.remove.warn"},
                         {"dir", dir_.string()},
                         {"error", rmm_base::io_error_text(err)}});
}

}  // namespace rmm_base::sandbox::cgroup
