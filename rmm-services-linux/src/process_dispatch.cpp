#include "rmm_services_linux/process_dispatch.hpp"

#include <dirent.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <fstream>
#include <limits>
#include <thread>

#include <rmm_base/io_error.hpp>
#include <rmm_base/json.hpp>
#include <rmm_base/process.hpp>
#include <rmm_base/text.hpp>

#include "text_util.hpp"

namespace rmm_services_linux::process_dispatch {
namespace {

std::optional<std::string> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
    return s;
}

template <class T>
std::optional<T> parse_unsigned(std::string_view s, bool allow_plus = false) {
    if (allow_plus && !s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
        if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    if (v > std::numeric_limits<T>::max()) return std::nullopt;
    return static_cast<T>(v);
}

std::string_view first_token(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size() && detail::is_ascii_space(s[i])) ++i;
    std::size_t j = i;
    while (j < s.size() && !detail::is_ascii_space(s[j])) ++j;
    return s.substr(i, j - i);
}

std::string proc_file(const std::string& proc, std::uint32_t pid, const char* name) {
    return proc + "/" + std::to_string(pid) + "/" + name;
}

// The system's message for an error number, as the kill program prints it.
std::string os_message(int err) {
    char buf[256];
    return ::strerror_r(err, buf, sizeof buf);
}

int pidfd_open(std::uint32_t pid) {
    return static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
}

}  // namespace

std::vector<std::uint32_t> list_pids(const std::string& proc) {
    std::vector<std::uint32_t> out;
    DIR* dir = ::opendir(proc.c_str());
    if (dir == nullptr) return out;
    while (dirent* de = ::readdir(dir)) {
        if (auto pid = parse_unsigned<std::uint32_t>(de->d_name, true)) out.push_back(*pid);
    }
    ::closedir(dir);
    return out;
}

std::optional<std::pair<std::string, std::uint32_t>> parse_stat(std::string_view text) {
    const auto open = text.find('(');
    const auto close = text.rfind(')');
    if (open == std::string_view::npos || close == std::string_view::npos || close < open)
        return std::nullopt;
    std::string name(text.substr(open + 1, close - open - 1));
    std::string_view rest = text.substr(close + 1);
    (void)first_token(rest);  // the state letter
    std::size_t i = 0;
    std::vector<std::string_view> items;
    while (i < rest.size() && items.size() < 2) {
        while (i < rest.size() && detail::is_ascii_space(rest[i])) ++i;
        std::size_t j = i;
        while (j < rest.size() && !detail::is_ascii_space(rest[j])) ++j;
        if (j > i) items.push_back(rest.substr(i, j - i));
        i = j;
    }
    std::uint32_t ppid = 0;
    if (items.size() == 2) ppid = parse_unsigned<std::uint32_t>(items[1]).value_or(0);
    return std::make_pair(std::move(name), ppid);
}

AccountMap passwd_map(const std::string& passwd) {
    AccountMap out;
    auto text = read_file(passwd);
    if (!text) return out;
    for (std::string_view line : detail::split_lines(*text)) {
        std::vector<std::string_view> f;
        std::size_t i = 0;
        while (f.size() < 3) {
            auto j = line.find(':', i);
            f.push_back(
                line.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i));
            if (j == std::string_view::npos) break;
            i = j + 1;
        }
        if (f.size() < 3) continue;
        if (auto uid = parse_unsigned<std::uint32_t>(f[2])) out[*uid] = std::string(f[0]);
    }
    return out;
}

std::optional<ProcDto> build_dto(std::uint32_t pid, const AccountMap& accounts,
                                 const std::string& proc) {
    auto stat = read_file(proc_file(proc, pid, "stat"));
    if (!stat) return std::nullopt;
    auto parsed = parse_stat(*stat);
    if (!parsed) return std::nullopt;
    ProcDto dto;
    dto.pid = pid;
    dto.name = rmm_base::text::to_utf8_lossy(parsed->first);
    if (parsed->second != 0) dto.parent_pid = parsed->second;

    std::uint64_t rss_kib = 0;
    std::optional<std::uint32_t> uid;
    const std::string status = read_file(proc_file(proc, pid, "status")).value_or("");
    for (std::string_view line : detail::split_lines(status)) {
        if (line.starts_with("VmRSS:")) {
            rss_kib = parse_unsigned<std::uint64_t>(first_token(line.substr(6))).value_or(0);
        } else if (line.starts_with("Threads:")) {
            dto.threads =
                parse_unsigned<std::uint32_t>(rmm_base::text::trim(line.substr(8))).value_or(0);
        } else if (line.starts_with("Uid:")) {
            uid = parse_unsigned<std::uint32_t>(first_token(line.substr(4)));
        }
    }
    dto.working_set = rss_kib > std::numeric_limits<std::uint64_t>::max() / 1024
                          ? std::numeric_limits<std::uint64_t>::max()
                          : rss_kib * 1024;
    if (uid) {
        auto it = accounts.find(*uid);
        dto.owner = it != accounts.end() ? it->second : std::to_string(*uid);
    }
    char buf[PATH_MAX + 1];
    const std::string exe = proc_file(proc, pid, "exe");
    const ssize_t n = ::readlink(exe.c_str(), buf, PATH_MAX);
    if (n >= 0)
        dto.path =
            rmm_base::text::to_utf8_lossy(std::string_view(buf, static_cast<std::size_t>(n)));
    if (auto cmdline = read_file(proc_file(proc, pid, "cmdline"))) {
        std::string joined;
        std::size_t i = 0;
        while (i < cmdline->size()) {
            auto j = cmdline->find('\0', i);
            if (j == std::string::npos) j = cmdline->size();
            if (j > i) {
                if (!joined.empty()) joined += ' ';
                joined +=
                    rmm_base::text::to_utf8_lossy(std::string_view(*cmdline).substr(i, j - i));
            }
            i = j + 1;
        }
        if (!joined.empty()) dto.command_line = std::move(joined);
    }
    return dto;
}

namespace {

template <class J>
J dto_json(const ProcDto& d) {
    J o = J::object();
    o["pid"] = d.pid;
    o["name"] = d.name;
    o["cpuPercent"] = d.cpu_percent;
    o["workingSet"] = d.working_set;
    o["threads"] = d.threads;
    if (d.command_line) o["commandLine"] = *d.command_line;
    if (d.parent_pid) o["parentPid"] = *d.parent_pid;
    if (d.path) o["path"] = *d.path;
    if (d.owner) o["owner"] = *d.owner;
    return o;
}

}  // namespace

std::string to_json_text(const ProcDto& dto) {
    return rmm_base::json::dump(dto_json<rmm_base::json::OrderedJson>(dto));
}

std::string list_processes(const std::string& proc) {
    const AccountMap accounts = passwd_map();
    rmm_base::json::Json processes = rmm_base::json::Json::array();
    for (std::uint32_t pid : list_pids(proc)) {
        if (auto dto = build_dto(pid, accounts, proc))
            processes.push_back(dto_json<rmm_base::json::Json>(*dto));
    }
    rmm_base::json::Json doc = rmm_base::json::Json::object();
    doc["processes"] = std::move(processes);
    doc["coreCount"] = available_parallelism();
    return rmm_base::json::dump(doc);
}

namespace {

std::vector<std::string_view> split_on(std::string_view s, char sep) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (true) {
        const auto j = s.find(sep, i);
        out.push_back(s.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i));
        if (j == std::string_view::npos) return out;
        i = j + 1;
    }
}

struct CgroupMount {
    std::string root;         // the hierarchy's directory shown at the mount point
    std::string mount_point;  // where it is mounted
};

// Mounts of cgroup v2 (`v1_cpu` false) or of a cgroup v1 hierarchy holding "cpu".
std::vector<CgroupMount> cgroup_mounts(std::string_view mountinfo, bool v1_cpu) {
    std::vector<CgroupMount> out;
    for (std::string_view line : detail::split_lines(mountinfo)) {
        const auto dash = line.find(" - ");
        if (dash == std::string_view::npos) continue;
        const auto pre = split_on(line.substr(0, dash), ' ');
        const auto post = split_on(line.substr(dash + 3), ' ');
        if (pre.size() < 5 || post.size() < 3) continue;
        if (v1_cpu) {
            if (post[0] != "cgroup") continue;
            bool cpu = false;
            for (auto opt : split_on(post[2], ',')) cpu = cpu || opt == "cpu";
            if (!cpu) continue;
        } else if (post[0] != "cgroup2") {
            continue;
        }
        out.push_back(
            {rmm_base::text::unescape_octal(pre[3]), rmm_base::text::unescape_octal(pre[4])});
    }
    return out;
}

std::optional<std::int64_t> read_int(const std::string& path) {
    auto text = read_file(path);
    if (!text) return std::nullopt;
    const std::string_view t = rmm_base::text::trim(*text);
    if (t.empty()) return std::nullopt;
    const bool negative = t.front() == '-';
    auto v = parse_unsigned<std::int64_t>(negative ? t.substr(1) : t);
    if (!v) return std::nullopt;
    return negative ? -*v : *v;
}

// The limit one group sets, or nothing.
std::optional<std::uint64_t> level_limit(const std::string& dir, bool v1) {
    std::int64_t quota = 0;
    std::int64_t period = 0;
    if (v1) {
        auto q = read_int(dir + "/cpu.cfs_quota_us");
        auto p = read_int(dir + "/cpu.cfs_period_us");
        if (!q || !p) return std::nullopt;
        quota = *q;
        period = *p;
    } else {
        auto text = read_file(dir + "/cpu.max");
        if (!text) return std::nullopt;
        const auto fields = split_on(rmm_base::text::trim(*text), ' ');
        if (fields.size() != 2) return std::nullopt;
        const auto q = fields[0];
        const auto p = fields[1];
        if (q == "max") return std::nullopt;
        auto qv = parse_unsigned<std::int64_t>(q);
        auto pv = parse_unsigned<std::int64_t>(p);
        if (!qv || !pv) return std::nullopt;
        quota = *qv;
        period = *pv;
    }
    if (quota < 0 || period <= 0) return std::nullopt;
    return static_cast<std::uint64_t>(quota / period);
}

// The smallest limit on the way from the group `path` up to the top of the mount.
std::optional<std::uint64_t> walk_up(const std::string& root, const CgroupMount& m,
                                     std::string_view path, bool v1) {
    std::string_view rel = path;
    if (m.root != "/") {
        if (!rel.starts_with(m.root) || (rel.size() > m.root.size() && rel[m.root.size()] != '/'))
            return std::nullopt;  // the group is not below what this mount shows
        rel.remove_prefix(m.root.size());
    }
    std::optional<std::uint64_t> best;
    std::string dir = root + m.mount_point + std::string(rel);
    const std::string top = root + m.mount_point;
    while (true) {
        while (dir.size() > top.size() && dir.back() == '/') dir.pop_back();
        if (auto l = level_limit(dir, v1)) best = best ? std::min(*best, *l) : *l;
        if (dir.size() <= top.size()) break;
        dir.erase(dir.rfind('/'));
        if (dir.size() < top.size()) break;
    }
    return best;
}

}  // namespace

std::optional<std::uint64_t> cgroup_cpu_limit(const std::string& root) {
    const auto cgroups = read_file(root + "/proc/self/cgroup");
    const auto mountinfo = read_file(root + "/proc/self/mountinfo");
    if (!cgroups || !mountinfo) return std::nullopt;
    std::optional<std::uint64_t> best;
    auto take = [&](std::optional<std::uint64_t> l) {
        if (l) best = best ? std::min(*best, *l) : *l;
    };
    for (std::string_view line : detail::split_lines(*cgroups)) {
        const auto first = line.find(':');
        const auto second = first == std::string_view::npos ? first : line.find(':', first + 1);
        if (second == std::string_view::npos) continue;
        const std::string_view id = line.substr(0, first);
        const std::string_view controllers = line.substr(first + 1, second - first - 1);
        const std::string_view path = line.substr(second + 1);
        if (path.empty() || path.front() != '/') continue;
        bool v1_cpu = false;
        for (auto c : split_on(controllers, ',')) v1_cpu = v1_cpu || c == "cpu";
        const bool v2 = id == "0" && controllers.empty();
        if (!v1_cpu && !v2) continue;
        for (const auto& m : cgroup_mounts(*mountinfo, v1_cpu))
            take(walk_up(root, m, path, v1_cpu));
    }
    return best;
}

unsigned available_parallelism(const std::string& root) {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) != 0) return 0;
    std::uint64_t count = static_cast<unsigned>(CPU_COUNT(&set));
    if (auto limit = cgroup_cpu_limit(root))
        count = std::min(count, std::max<std::uint64_t>(*limit, 1));
    return static_cast<unsigned>(count);
}

std::vector<std::uint32_t> descendants(std::uint32_t root, const std::string& proc) {
    std::map<std::uint32_t, std::vector<std::uint32_t>> children;
    for (std::uint32_t pid : list_pids(proc)) {
        auto stat = read_file(proc_file(proc, pid, "stat"));
        if (!stat) continue;
        if (auto parsed = parse_stat(*stat)) children[parsed->second].push_back(pid);
    }
    std::vector<std::uint32_t> out{root};
    for (std::size_t i = 0; i < out.size(); ++i) {
        auto it = children.find(out[i]);
        if (it == children.end()) continue;
        for (std::uint32_t child : it->second) {
            if (std::find(out.begin(), out.end(), child) == out.end()) out.push_back(child);
        }
    }
    return out;
}

KillTargets::KillTargets(KillTargets&& o) noexcept
    : pids_(std::move(o.pids_)), fds_(std::move(o.fds_)), errors_(std::move(o.errors_)) {
    o.fds_.clear();
}
KillTargets& KillTargets::operator=(KillTargets&& o) noexcept {
    if (this != &o) {
        for (int fd : fds_)
            if (fd >= 0) ::close(fd);
        pids_ = std::move(o.pids_);
        fds_ = std::move(o.fds_);
        errors_ = std::move(o.errors_);
        o.fds_.clear();
    }
    return *this;
}
KillTargets::~KillTargets() {
    for (int fd : fds_)
        if (fd >= 0) ::close(fd);
}

KillTargets KillTargets::open(const std::vector<std::uint32_t>& pids) {
    KillTargets t;
    for (std::uint32_t pid : pids) {
        const int fd = pidfd_open(pid);
        t.pids_.push_back(pid);
        t.fds_.push_back(fd);
        t.errors_.push_back(fd < 0 ? errno : 0);
    }
    return t;
}

tl::expected<void, std::string> KillTargets::signal_all(bool force) const {
    std::string failed;
    const int sig = force ? SIGKILL : SIGTERM;
    for (std::size_t i = 0; i < pids_.size(); ++i) {
        int err = errors_[i];
        if (fds_[i] >= 0 && ::syscall(SYS_pidfd_send_signal, fds_[i], sig, nullptr, 0) != 0) {
            err = errno;
        }
        if (err == 0) continue;
        if (!failed.empty()) failed += '\n';
        failed += "kill: (" + std::to_string(pids_[i]) + "): " + os_message(err);
    }
    if (!failed.empty()) return tl::unexpected("kill exit 1: " + failed);
    return {};
}

tl::expected<void, std::string> kill_pids(const std::vector<std::uint32_t>& pids, bool force) {
    return KillTargets::open(pids).signal_all(force);
}

tl::expected<void, std::string> renice(std::uint32_t pid, int nice) {
    namespace process = rmm_base::process;
    process::Command cmd{.program = "renice",
                         .args = {"-n", std::to_string(nice), "-p", std::to_string(pid)},
                         .env = process::current_env()};
    // Its standard output is never read; its standard error is the failure's text.
    cmd.stdout_mode = process::OutputMode::Null;
    process::Limits limits;
    limits.deadline = std::nullopt;  // a short program that returns at once
    limits.stderr_cap = kReniceErrorCap;
    auto ran = process::run(std::move(cmd), limits);
    if (!ran) return tl::unexpected("spawn renice: " + ran.error().to_string());
    if (ran->status.success()) return {};
    const std::string status = std::to_string(ran->status.code.value_or(-1));
    if (ran->stderr_truncated)
        return tl::unexpected("renice exit " + status + ": more than " +
                              std::to_string(kReniceErrorCap) + " bytes on its standard error");
    const std::string err = rmm_base::text::to_utf8_lossy(ran->stderr_bytes);
    return tl::unexpected("renice exit " + status + ": " + std::string(rmm_base::text::trim(err)));
}

std::optional<int> priority_to_nice(std::string_view name) {
    if (name == "Idle") return 19;
    if (name == "BelowNormal") return 10;
    if (name == "Normal") return 0;
    if (name == "AboveNormal") return -5;
    if (name == "High") return -10;
    return std::nullopt;
}

std::optional<std::uint32_t> arg_u32(const nlohmann::json& args, const char* key) {
    if (!args.is_object()) return std::nullopt;
    auto it = args.find(key);
    if (it == args.end()) return std::nullopt;
    auto v = rmm_base::json::get_int<std::uint32_t>(*it);
    if (!v) return std::nullopt;
    return *v;
}

}  // namespace rmm_services_linux::process_dispatch
