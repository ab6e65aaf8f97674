#include "rmm_services_linux/file_dispatch.hpp"

#include <rmm_base/unique_fd.hpp>

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <optional>
#include <set>
#include <utility>

#include <rmm_base/io_error.hpp>
#include <rmm_base/json.hpp>
#include <rmm_base/text.hpp>

#include "overlay_backing.hpp"
#include "path_util.hpp"

namespace rmm_services_linux::file_dispatch {
namespace {

namespace fs = std::filesystem;
using Json = rmm_base::json::Json;

constexpr std::size_t kMaxEntries = 10000;
constexpr std::size_t kMaxInline = 1024 * 1024;
constexpr int kCopyDepthLimit = 256;
constexpr std::string_view kAgentConfigDir = "/etc/opt/veltrane/agent-server";
constexpr std::string_view kAgentStateDir = "/var/opt/veltrane/agent-server";
// Host files holding password hashes or the machine's identity: the shadow files and their
// backup copies (the same hashes), the machine id.
constexpr std::string_view kHostSecretFiles[] = {"/etc/shadow", "/etc/shadow-", "/etc/gshadow",
                                                 "/etc/gshadow-", "/etc/machine-id"};

// --- small helpers --------------------------------------------------------------------------

using Fd = rmm_base::UniqueFd;
using detail::fd_path;
using detail::under;

tl::unexpected<OpError> io_err(int err) {
    std::string code = "FILE_ERROR";
    if (err == ENOENT) code = "PATH_NOT_FOUND";
    if (err == EACCES || err == EPERM) code = "ACCESS_DENIED";
    return op_error(std::move(code), rmm_base::io_error_text(err));
}

OpResult ok_json() {
    return std::string(kOkJson);
}

std::optional<std::string> canonical(const std::string& p) {
    std::error_code ec;
    auto c = fs::canonical(p, ec);
    if (ec) return std::nullopt;
    return c.string();
}

// The lexical parent ("/a/b/" → "/a"); none for the root.
std::optional<std::string> parent_of(std::string_view path) {
    std::string p(path);
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    if (p == "/" || p.empty()) return std::nullopt;
    auto slash = p.rfind('/');
    if (slash == std::string::npos) return std::nullopt;
    if (slash == 0) return std::string("/");
    std::string parent = p.substr(0, slash);
    while (parent.size() > 1 && parent.back() == '/') parent.pop_back();
    return parent;
}

// The last component, or the whole path when there is none ("/", a path ending in "..").
std::string last_component(std::string_view path) {
    std::vector<std::string_view> comps;
    std::size_t i = 0;
    while (i <= path.size()) {
        auto j = path.find('/', i);
        if (j == std::string_view::npos) j = path.size();
        auto c = path.substr(i, j - i);
        if (!c.empty() && c != ".") comps.push_back(c);
        i = j + 1;
    }
    if (comps.empty() || comps.back() == "..") return std::string(path);
    return std::string(comps.back());
}

std::string join(const std::string& dir, std::string_view name) {
    if (!dir.empty() && dir.back() == '/') return dir + std::string(name);
    return dir + "/" + std::string(name);
}

// Kernel-made file systems whose files show the state of processes and the kernel.
bool pseudo_fs(long magic) {
    switch (magic) {
        case PROC_SUPER_MAGIC:
        case SYSFS_MAGIC:
        case DEBUGFS_MAGIC:
        case SECURITYFS_MAGIC:
        case CGROUP_SUPER_MAGIC:
        case CGROUP2_SUPER_MAGIC:
        case TRACEFS_MAGIC:
        case BPF_FS_MAGIC:
        case EFIVARFS_MAGIC:
        case PSTOREFS_MAGIC:
        case SELINUX_MAGIC:
            return true;
        default:
            return false;
    }
}

// --- JSON arguments -------------------------------------------------------------------------

std::string str_arg(const Json& args, const char* key) {
    auto it = args.find(key);
    if (it == args.end() || !it->is_string()) return {};
    return it->get<std::string>();
}
bool bool_arg(const Json& args, const char* key) {
    auto it = args.find(key);
    return it != args.end() && it->is_boolean() && it->get<bool>();
}
std::string abs_message(const char* key, const std::string& value) {
    return "'" + std::string(key) +
           "' must be an absolute POSIX path (e.g. /var/log); got: " + value;
}
tl::expected<std::string, OpError> required_path(const Json& args, std::string_view op,
                                                 const char* key) {
    std::string v = str_arg(args, key);
    if (v.empty())
        return op_error("INVALID_ARGS",
                        std::string(op) + " requires a non-empty '" + std::string(key) + "'");
    if (v.front() != '/') return op_error("INVALID_ARGS", abs_message(key, v));
    return v;
}

// --- entries --------------------------------------------------------------------------------

// RFC 3339 in UTC with "+00:00" and as many fraction digits as the value needs (0, 3, 6, 9).
void append_rfc3339(std::string& out, std::int64_t sec, std::uint32_t nsec) {
    std::int64_t days = sec / 86400;
    std::int64_t rem = sec % 86400;
    if (rem < 0) {
        rem += 86400;
        --days;
    }
    // Civil date from days since 1970-01-01.
    const std::int64_t z = days + 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const std::int64_t doe = z - era * 146097;
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::int64_t mp = (5 * doy + 2) / 153;
    const std::int64_t d = doy - (153 * mp + 2) / 5 + 1;
    const std::int64_t m = mp < 10 ? mp + 3 : mp - 9;
    const std::int64_t y = yoe + era * 400 + (m <= 2 ? 1 : 0);
    char buf[48];
    int n = std::snprintf(buf, sizeof buf, "%04lld-%02lld-%02lldT%02lld:%02lld:%02lld",
                          static_cast<long long>(y), static_cast<long long>(m),
                          static_cast<long long>(d), static_cast<long long>(rem / 3600),
                          static_cast<long long>(rem / 60 % 60), static_cast<long long>(rem % 60));
    out.append(buf, static_cast<std::size_t>(n));
    if (nsec != 0) {
        if (nsec % 1000000 == 0)
            n = std::snprintf(buf, sizeof buf, ".%03u", nsec / 1000000);
        else if (nsec % 1000 == 0)
            n = std::snprintf(buf, sizeof buf, ".%06u", nsec / 1000);
        else
            n = std::snprintf(buf, sizeof buf, ".%09u", nsec);
        out.append(buf, static_cast<std::size_t>(n));
    }
    out += "+00:00";
}

Json rfc3339(std::int64_t sec, std::uint32_t nsec) {
    std::string out;
    append_rfc3339(out, sec, nsec);
    return out;
}

// One listing entry as compact JSON with its keys in byte order (as the sorted object of
// `entry_of` writes them), without building the object.
void append_entry(std::string& out, const std::string& name, const struct statx& st) {
    out += R"({"attributes":{"archive":false,"hidden":)";
    out += !name.empty() && name.front() == '.' ? "true" : "false";
    out += R"(,"readOnly":)";
    out += (st.stx_mode & 0200) == 0 ? "true" : "false";
    out += R"(,"system":false},"created":)";
    if ((st.stx_mask & STATX_BTIME) != 0) {
        out += '"';
        append_rfc3339(out, st.stx_btime.tv_sec, st.stx_btime.tv_nsec);
        out += '"';
    } else {
        out += "null";
    }
    out += R"(,"isDir":)";
    out += S_ISDIR(st.stx_mode) ? "true" : "false";
    out += R"(,"modified":)";
    if ((st.stx_mask & STATX_MTIME) != 0) {
        out += '"';
        append_rfc3339(out, st.stx_mtime.tv_sec, st.stx_mtime.tv_nsec);
        out += '"';
    } else {
        out += "null";
    }
    out += R"(,"name":)";
    rmm_base::json::append_string(out, name);
    out += R"(,"size":)";
    out += std::to_string(S_ISREG(st.stx_mode) ? st.stx_size : 0);
    out += '}';
}

Json entry_of(const std::string& name, const struct statx& st) {
    Json e = Json::object();
    const bool is_dir = S_ISDIR(st.stx_mode);
    e["name"] = name;
    e["isDir"] = is_dir;
    e["size"] = S_ISREG(st.stx_mode) ? st.stx_size : 0;
    e["modified"] = (st.stx_mask & STATX_MTIME) != 0
                        ? rfc3339(st.stx_mtime.tv_sec, st.stx_mtime.tv_nsec)
                        : Json(nullptr);
    e["created"] = (st.stx_mask & STATX_BTIME) != 0
                       ? rfc3339(st.stx_btime.tv_sec, st.stx_btime.tv_nsec)
                       : Json(nullptr);
    e["attributes"] = Json{{"hidden", !name.empty() && name.front() == '.'},
                           {"system", false},
                           {"readOnly", (st.stx_mode & 0200) == 0},
                           {"archive", false}};
    return e;
}

int do_statx(int dirfd, const char* path, int flags, struct statx& st) {
    if (::statx(dirfd, path, flags, STATX_BASIC_STATS | STATX_BTIME, &st) != 0) return errno;
    return 0;
}

OpResult list_drives(const FileOpsConfig& cfg) {
    std::vector<rmm_common::types::telemetry::DiskMetrics> disks;
    if (cfg.drives) {
        if (auto d = cfg.drives()) disks = std::move(*d);
    }
    static const char* const kNetwork[] = {"9p",        "nfs",        "smb",        "nfs4",
                                           "cifs",      "smb3",       "ceph",       "smbfs",
                                           "glusterfs", "fuse.sshfs", "fuse.rclone"};
    Json drives = Json::array();
    bool has_root = false;
    for (const auto& d : disks) {
        bool network = false;
        for (const char* n : kNetwork) network = network || d.fs_type == n;
        has_root = has_root || d.mount_point == "/";
        drives.push_back(
            Json{{"name", d.mount_point},
                 {"type", network ? "network" : "fixed"},
                 {"label", d.fs_type},
                 {"totalBytes", d.total_bytes},
                 {"freeBytes", d.used_bytes > d.total_bytes ? 0 : d.total_bytes - d.used_bytes},
                 {"ready", true}});
    }
    if (!has_root) {
        drives.insert(drives.begin(), Json{{"name", "/"},
                                           {"type", "fixed"},
                                           {"label", ""},
                                           {"totalBytes", 0},
                                           {"freeBytes", 0},
                                           {"ready", true}});
    }
    return rmm_base::json::dump(Json{{"drives", std::move(drives)}});
}

OpResult list(const Json& args, const FileOpsConfig& cfg) {
    const std::string path = str_arg(args, "path");
    if (path.empty()) return list_drives(cfg);
    if (path.front() != '/') return op_error("INVALID_ARGS", abs_message("path", path));
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return io_err(errno);
    if (!S_ISDIR(st.st_mode)) return op_error("PATH_NOT_FOUND", "Directory not found: " + path);
    DIR* dir = ::opendir(path.c_str());
    if (dir == nullptr) return io_err(errno);
    std::string out = R"({"entries":[)";
    std::size_t count = 0;
    bool truncated = false;
    for (;;) {
        dirent* de = ::readdir(dir);
        if (de == nullptr) break;
        const std::string_view n = de->d_name;
        if (n == "." || n == "..") continue;
        if (count >= kMaxEntries) {
            truncated = true;
            break;
        }
        struct statx sx {};
        if (do_statx(::dirfd(dir), de->d_name, AT_SYMLINK_NOFOLLOW, sx) != 0) continue;
        if (count++ > 0) out += ',';
        append_entry(out, rmm_base::text::to_utf8_lossy(n), sx);
    }
    ::closedir(dir);
    out += truncated ? R"(],"truncated":true})" : R"(],"truncated":false})";
    return out;
}

OpResult stat_op(const Json& args) {
    auto path = required_path(args, "stat", "path");
    if (!path) return tl::unexpected(path.error());
    struct statx sx {};
    if (int e = do_statx(AT_FDCWD, path->c_str(), AT_SYMLINK_NOFOLLOW, sx); e != 0)
        return io_err(e);
    Json e = entry_of(rmm_base::text::to_utf8_lossy(last_component(*path)), sx);
    e["owner"] = "";
    e["version"] = nullptr;
    return rmm_base::json::dump(e);
}

OpResult mkdir_op(const Json& args) {
    auto path = required_path(args, "mkdir", "path");
    if (!path) return tl::unexpected(path.error());
    std::error_code ec;
    fs::create_directories(*path, ec);
    if (ec) return io_err(ec.value());
    return ok_json();
}

// --- removal --------------------------------------------------------------------------------

// Removes everything below the open directory `dfd` (links removed, never followed), entry by
// entry in reading order; the first failure ends the removal (what was removed stays
// removed). An entry already gone is not a failure.
int remove_below(int dfd) {
    std::vector<std::string> names;
    {
        DIR* dir = ::fdopendir(::dup(dfd));
        if (dir == nullptr) return errno;
        while (dirent* de = ::readdir(dir)) {
            const std::string_view n = de->d_name;
            if (n != "." && n != "..") names.emplace_back(n);
        }
        ::closedir(dir);
    }
    for (const auto& name : names) {
        struct stat st {};
        if (::fstatat(dfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT) continue;
            return errno;
        }
        if (S_ISDIR(st.st_mode)) {
            Fd child(::openat(dfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!child.ok()) {
                if (errno == ENOENT) continue;
                return errno;
            }
            if (int e = remove_below(child.get()); e != 0) return e;
        }
        if (::unlinkat(dfd, name.c_str(), S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0) != 0 &&
            errno != ENOENT)
            return errno;
    }
    return 0;
}

// Opens the parent of `path` (following earlier links) and gives the last component.
tl::expected<std::pair<Fd, std::string>, int> open_parent(const std::string& path) {
    auto parent = parent_of(path);
    if (!parent) return tl::unexpected(EINVAL);
    Fd fd(::open(parent->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.ok()) return tl::unexpected(errno);
    return std::make_pair(std::move(fd), last_component(path));
}

int remove_tree(const std::string& path) {
    auto parent = open_parent(path);
    if (!parent) return parent.error();
    auto& [pfd, name] = *parent;
    Fd dfd(::openat(pfd.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dfd.ok()) return errno;
    if (int e = remove_below(dfd.get()); e != 0) return e;
    if (::unlinkat(pfd.get(), name.c_str(), AT_REMOVEDIR) != 0) return errno;
    return 0;
}

OpResult delete_op(const Json& args) {
    auto path = required_path(args, "delete", "path");
    if (!path) return tl::unexpected(path.error());
    if (lexical_form(*path) == "/" || canonical(*path) == std::optional<std::string>("/"))
        return op_error("INVALID_ARGS", "Refusing to delete the root directory");
    struct stat st {};
    if (::lstat(path->c_str(), &st) != 0) return io_err(errno);
    if (!S_ISDIR(st.st_mode)) {
        if (::unlink(path->c_str()) != 0) return io_err(errno);
        return ok_json();
    }
    if (bool_arg(args, "recursive")) {
        if (int e = remove_tree(*path); e != 0) return io_err(e);
        return ok_json();
    }
    if (DIR* dir = ::opendir(path->c_str())) {
        bool empty = true;
        while (dirent* de = ::readdir(dir)) {
            const std::string_view n = de->d_name;
            if (n != "." && n != "..") {
                empty = false;
                break;
            }
        }
        ::closedir(dir);
        if (!empty)
            return op_error("FILE_ERROR", "Directory is not empty; pass recursive=true: " + *path);
    }
    if (::rmdir(path->c_str()) != 0) return io_err(errno);
    return ok_json();
}

// --- copies ---------------------------------------------------------------------------------
//
// The source side gets the screens of a download: the deny list on the lexical and the real
// path and by identity, no object on a pseudo-filesystem, regular files and directories only (a
// tree copy re-creates links and skips other objects), entry by entry. The destination side never
// follows a link: every directory and file is created relative to a directory opened
// without following one, and a link met there ends the copy naming it.

// The protected secrets by identity (device and inode), so that another name of one (a bind
// mount, a hard link, a path through another mount namespace's root) is recognised like the
// file itself: /etc/shadow, /etc/machine-id, the agent's directories with everything below
// them, and the directories above these (a tree holding them is refused whole).
class Secrets {
  public:
    static Secrets load() {
        Secrets s;
        std::vector<std::string_view> secrets(std::begin(kHostSecretFiles),
                                              std::end(kHostSecretFiles));
        secrets.push_back(kAgentConfigDir);
        secrets.push_back(kAgentStateDir);
        for (std::string_view p : secrets) {
            const std::string path(p);
            struct stat st {};
            if (::stat(path.c_str(), &st) == 0) {
                s.secret_.insert(id_of(st));
                if (S_ISDIR(st.st_mode)) s.add_below(path);
            }
            for (auto up = parent_of(path); up; up = parent_of(*up)) {
                if (::stat(up->c_str(), &st) == 0) s.above_.insert(id_of(st));
            }
        }
        return s;
    }
    // `st` (of an object reached any way) is a protected secret, or a directory holding one.
    [[nodiscard]] bool refuses(const struct stat& st) const {
        return secret_.count(id_of(st)) != 0 ||
               (S_ISDIR(st.st_mode) && above_.count(id_of(st)) != 0);
    }

  private:
    using Id = std::pair<dev_t, ino_t>;
    static Id id_of(const struct stat& st) { return {st.st_dev, st.st_ino}; }
    // Everything below the directory `dir`, links not followed.
    void add_below(const std::string& dir) {
        std::error_code ec;
        fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec);
        for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
            struct stat st {};
            if (::lstat(it->path().c_str(), &st) == 0) secret_.insert(id_of(st));
        }
    }
    std::set<Id> secret_;
    std::set<Id> above_;
};

// --- overlays -------------------------------------------------------------------------------

// Whether the open object `fd` is refused as an overlay's object: backed by a secret in one of
// the overlay's layers, or shown through layers whose paths lead elsewhere by now.
bool overlay_refuses(int fd, const Secrets& secrets) {
    return detail::overlay_refuses(fd, [&](int at, const std::string& shown) {
        if (norm_is_denied(lexical_form(shown))) return true;
        struct stat st {};
        return ::fstat(at, &st) == 0 && secrets.refuses(st);
    });
}

struct CopyRun {
    const Secrets& secrets;
    bool preserve = false;             // a move: owner, full mode and times kept
    std::vector<std::string> skipped;  // entries not carried over
};

OpError secret_refusal(const std::string& shown) {
    return {"ACCESS_DENIED", "Refusing to read a protected agent/host secret path: " + shown};
}

OpError pseudo_refusal(const std::string& shown) {
    return {"INVALID_ARGS", "Refusing to read a pseudo-filesystem path: " + shown};
}

OpError link_refusal(const std::string& shown) {
    return {"FILE_ERROR",
            "Destination is a symbolic link; nothing is written through it: " + shown};
}

// The screens of an opened source object.
std::optional<OpError> screen_opened(int fd, const std::string& shown, const Secrets& secrets) {
    if (auto real = fd_path(fd); real && norm_is_denied(*real)) return secret_refusal(shown);
    if (struct stat st{}; ::fstat(fd, &st) == 0 && secrets.refuses(st))
        return secret_refusal(shown);
    if (overlay_refuses(fd, secrets)) return secret_refusal(shown);
    struct statfs sfs {};
    if (::fstatfs(fd, &sfs) == 0 && pseudo_fs(static_cast<long>(sfs.f_type)))
        return pseudo_refusal(shown);
    return std::nullopt;
}

// A source path that is a protected secret, on its lexical form, its real path or the
// identity of what it leads to.
std::optional<OpError> refuse_secret_source(const std::string& src, const Secrets& secrets) {
    if (norm_is_denied(lexical_form(src))) return secret_refusal(src);
    if (auto c = canonical(src); c && norm_is_denied(*c)) return secret_refusal(src);
    if (struct stat st{}; ::stat(src.c_str(), &st) == 0 && secrets.refuses(st))
        return secret_refusal(src);
    if (Fd at(::open(src.c_str(), O_PATH | O_CLOEXEC));
        at.ok() && overlay_refuses(at.get(), secrets))
        return secret_refusal(src);
    return std::nullopt;
}

// A source directory that holds a secret (the root, /etc, the agent's directories' parents)
// is refused as a whole.
std::optional<OpError> refuse_secret_tree(const std::string& src) {
    for (const std::string& form :
         {lexical_form(src), canonical(src).value_or(lexical_form(src))}) {
        bool holds = norm_is_denied(form) || form == "/" || under(kAgentConfigDir, form) ||
                     under(kAgentStateDir, form);
        for (std::string_view secret : kHostSecretFiles) holds = holds || under(secret, form);
        if (holds) return secret_refusal(src);
    }
    return std::nullopt;
}

void keep_times(int fd, const struct stat& st) {
    const timespec times[2] = {st.st_atim, st.st_mtim};
    ::futimens(fd, times);
}

// The failure of a destination step on `name` in `dir`: the link refusal when a link sits
// there, otherwise the system error.
OpError dest_failure(int dir, const std::string& name, int err, const std::string& shown) {
    struct stat st {};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
        return link_refusal(shown);
    return io_err(err).value();
}

// The directory `name` in `dir`, created when missing, opened without following a link.
tl::expected<Fd, OpError> make_dest_dir(int dir, const std::string& name,
                                        const std::string& shown) {
    if (::mkdirat(dir, name.c_str(), 0777) != 0 && errno != EEXIST) {
        return tl::unexpected(dest_failure(dir, name, errno, shown));
    }
    Fd fd(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.ok()) return tl::unexpected(dest_failure(dir, name, errno, shown));
    return fd;
}

// The destination directory of a tree copy with its missing parents. The existing ancestors
// are those the operator named; from the first directory the copy creates or merges into,
// nothing is reached through a link.
tl::expected<Fd, OpError> open_dest_root(const std::string& path) {
    const std::string name = last_component(path);
    auto parent = parent_of(path);
    if (!parent || name == path) {  // "/" or a path ending in "." or "..": an existing directory
        Fd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!fd.ok()) return io_err(errno);
        return fd;
    }
    Fd pfd(::open(parent->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!pfd.ok()) {
        if (errno != ENOENT) return io_err(errno);
        auto made = open_dest_root(*parent);
        if (!made) return made;
        pfd = std::move(*made);
    }
    return make_dest_dir(pfd.get(), name, path);
}

// The file `name` in `dir`, created for a copy; an existing file is replaced when `replace`;
// a link there is never written through.
tl::expected<Fd, OpError> create_dest_file(int dir, const std::string& name, mode_t mode,
                                           bool replace, const std::string& shown) {
    const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    Fd out(::openat(dir, name.c_str(), flags, mode & 0777));
    if (out.ok()) return out;
    if (errno != EEXIST) return tl::unexpected(dest_failure(dir, name, errno, shown));
    struct stat st {};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return io_err(errno);
    if (S_ISLNK(st.st_mode)) return tl::unexpected(link_refusal(shown));
    if (S_ISDIR(st.st_mode)) return io_err(EISDIR);
    if (!replace) return io_err(EEXIST);
    if (::unlinkat(dir, name.c_str(), 0) != 0) return io_err(errno);
    out.reset(::openat(dir, name.c_str(), flags, mode & 0777));
    if (!out.ok()) return tl::unexpected(dest_failure(dir, name, errno, shown));
    return out;
}

// Copies the opened regular file `in` (stat `st`) into the file `name` of `dir`.
tl::expected<void, OpError> copy_into(int in, const struct stat& st, int dir,
                                      const std::string& name, bool replace,
                                      const std::string& shown, const CopyRun& run) {
    // A copy drops set-user-ID and set-group-ID; a move keeps the whole mode.
    const mode_t mode = run.preserve ? (st.st_mode & 07777) : (st.st_mode & 01777);
    auto out = create_dest_file(dir, name, mode, replace, shown);
    if (!out) return tl::unexpected(out.error());
    ::fcntl(in, F_SETFL, 0);
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(in, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return io_err(errno);
        if (n == 0) break;
        for (ssize_t done = 0; done < n;) {
            const ssize_t w = ::write(out->get(), buf + done, static_cast<std::size_t>(n - done));
            if (w < 0 && errno == EINTR) continue;
            if (w < 0) return io_err(errno);
            done += w;
        }
    }
    if (run.preserve && ::fchown(out->get(), st.st_uid, st.st_gid) != 0) return io_err(errno);
    if (::fchmod(out->get(), mode) != 0) return io_err(errno);
    if (run.preserve) keep_times(out->get(), st);
    return {};
}

OpResult not_regular() {
    return op_error("FILE_ERROR", "the source path is not an existing regular file");
}

// Copies one regular file to `dst`, whose parent is opened as the operator named it;
// `replace` lets an existing file there go first.
tl::expected<void, OpError> copy_file(const std::string& src, const std::string& dst, bool replace,
                                      CopyRun& run) {
    // Only a regular file is ever opened (opening a device can act on it); the opened object
    // is judged again.
    struct stat st {};
    if (::stat(src.c_str(), &st) != 0) return io_err(errno);
    if (!S_ISREG(st.st_mode)) return tl::unexpected(not_regular().error());
    Fd in(::open(src.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    if (!in.ok()) return io_err(errno);
    if (::fstat(in.get(), &st) != 0) return io_err(errno);
    if (!S_ISREG(st.st_mode)) return tl::unexpected(not_regular().error());
    if (auto refused = screen_opened(in.get(), src, run.secrets)) return tl::unexpected(*refused);
    auto parent = parent_of(dst);
    if (!parent) return io_err(EINVAL);
    Fd pfd(::open(parent->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!pfd.ok()) return io_err(errno);
    return copy_into(in.get(), st, pfd.get(), last_component(dst), replace, dst, run);
}

struct TreeCopy {
    CopyRun& run;
    dev_t root_dev;  // the destination root, never copied into itself
    ino_t root_ino;
};

void keep_dir_attributes(int dfd, const struct stat& st, const CopyRun& run) {
    if (!run.preserve) return;
    ::fchown(dfd, st.st_uid, st.st_gid);
    ::fchmod(dfd, st.st_mode & 07777);
    keep_times(dfd, st);
}

// Copies the entries of the open source directory `sfd` into the open destination `dfd`.
tl::expected<void, OpError> copy_entries(int sfd, const std::string& src, int dfd,
                                         const std::string& dst, int level, TreeCopy& t) {
    std::vector<std::string> names;
    {
        Fd listing(::openat(sfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        DIR* dir = listing.ok() ? ::fdopendir(listing.get()) : nullptr;
        if (dir == nullptr) return io_err(errno);
        listing.release();
        while (dirent* de = ::readdir(dir)) {
            const std::string_view n = de->d_name;
            if (n != "." && n != "..") names.emplace_back(n);
        }
        ::closedir(dir);
    }
    for (const auto& name : names) {
        const std::string s = join(src, name);
        const std::string d = join(dst, name);
        struct stat st {};
        if (::fstatat(sfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            t.run.skipped.push_back(s);
            continue;
        }
        if (norm_is_denied(lexical_form(s))) return tl::unexpected(secret_refusal(s));
        if (S_ISDIR(st.st_mode)) {
            if (level + 1 > kCopyDepthLimit)
                return op_error("FILE_ERROR", "Directory nesting exceeds the " +
                                                  std::to_string(kCopyDepthLimit) +
                                                  "-level copy limit");
            if (st.st_dev == t.root_dev && st.st_ino == t.root_ino) continue;
            // The destination directory first, then the source directory is opened.
            auto out = make_dest_dir(dfd, name, d);
            if (!out) return tl::unexpected(out.error());
            Fd child(::openat(sfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!child.ok()) return io_err(errno);
            if (auto refused = screen_opened(child.get(), s, t.run.secrets))
                return tl::unexpected(*refused);
            if (auto r = copy_entries(child.get(), s, out->get(), d, level + 1, t); !r) return r;
            keep_dir_attributes(out->get(), st, t.run);
        } else if (S_ISREG(st.st_mode)) {
            Fd in(::openat(sfd, name.c_str(),
                           O_RDONLY | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
            if (!in.ok()) return io_err(errno);
            if (::fstat(in.get(), &st) != 0) return io_err(errno);
            if (!S_ISREG(st.st_mode)) return tl::unexpected(not_regular().error());
            if (auto refused = screen_opened(in.get(), s, t.run.secrets))
                return tl::unexpected(*refused);
            if (auto r = copy_into(in.get(), st, dfd, name, true, d, t.run); !r) return r;
        } else if (S_ISLNK(st.st_mode)) {
            // A link is re-created, never read through: whatever it leads to keeps its screens
            // when it is read by way of the copy.
            char buf[PATH_MAX + 1];
            const ssize_t n = ::readlinkat(sfd, name.c_str(), buf, PATH_MAX);
            if (n < 0 || ::symlinkat(std::string(buf, static_cast<std::size_t>(n)).c_str(), dfd,
                                     name.c_str()) != 0) {
                t.run.skipped.push_back(s);
                continue;
            }
            if (t.run.preserve) {
                ::fchownat(dfd, name.c_str(), st.st_uid, st.st_gid, AT_SYMLINK_NOFOLLOW);
                const timespec times[2] = {st.st_atim, st.st_mtim};
                ::utimensat(dfd, name.c_str(), times, AT_SYMLINK_NOFOLLOW);
            }
        } else {
            t.run.skipped.push_back(s);
        }
    }
    return {};
}

tl::expected<void, OpError> copy_dir_recursive(const std::string& src, const std::string& dst,
                                               CopyRun& run) {
    // The destination directory (with its missing parents) first, then the source is opened;
    // what was made stays when the source then fails.
    auto dfd = open_dest_root(dst);
    if (!dfd) return tl::unexpected(dfd.error());
    Fd sfd(::open(src.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!sfd.ok()) return io_err(errno);
    if (auto refused = screen_opened(sfd.get(), src, run.secrets)) return tl::unexpected(*refused);
    struct stat root {};
    if (::fstat(dfd->get(), &root) != 0) return io_err(errno);
    TreeCopy tree{run, root.st_dev, root.st_ino};
    if (auto r = copy_entries(sfd.get(), src, dfd->get(), dst, 0, tree); !r) return r;
    struct stat st {};
    if (::fstat(sfd.get(), &st) == 0) keep_dir_attributes(dfd->get(), st, run);
    return {};
}

bool is_dir_following(const std::string& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

OpResult copy_op(const Json& args) {
    auto src = required_path(args, "copy", "src");
    if (!src) return tl::unexpected(src.error());
    auto dst = required_path(args, "copy", "dst");
    if (!dst) return tl::unexpected(dst.error());
    const Secrets secrets = Secrets::load();
    if (auto refused = refuse_secret_source(*src, secrets)) return tl::unexpected(*refused);
    CopyRun run{.secrets = secrets, .preserve = false, .skipped = {}};
    if (is_dir_following(*src)) {
        if (is_same_or_nested(*src, *dst))
            return op_error("INVALID_ARGS",
                            "Cannot copy a directory into itself or a subdirectory of itself");
        if (auto refused = refuse_secret_tree(*src)) return tl::unexpected(*refused);
        if (auto r = copy_dir_recursive(*src, *dst, run); !r) return tl::unexpected(r.error());
        return ok_json();
    }
    struct stat st {};
    if (::stat(dst->c_str(), &st) == 0)
        return op_error("DEST_EXISTS", "Destination already exists: " + *dst);
    if (auto r = copy_file(*src, *dst, false, run); !r) return tl::unexpected(r.error());
    return ok_json();
}

OpResult rename_op(const Json& args) {
    auto path = required_path(args, "rename", "path");
    if (!path) return tl::unexpected(path.error());
    const std::string new_name = str_arg(args, "newName");
    if (new_name.empty()) return op_error("INVALID_ARGS", "rename requires a non-empty 'newName'");
    if (new_name.find('/') != std::string::npos)
        return op_error("INVALID_ARGS", "'newName' must not contain path separators");
    auto parent = parent_of(*path);
    if (!parent) return op_error("INVALID_ARGS", "Cannot determine parent of '" + *path + "'");
    const std::string target = join(*parent, new_name);
    // A secret renamed to a name the deny list does not cover would be readable by a download.
    if (!norm_is_denied(lexical_form(target))) {
        if (auto refused = refuse_secret_source(*path, Secrets::load()))
            return tl::unexpected(*refused);
        if (is_dir_following(*path)) {
            if (auto refused = refuse_secret_tree(*path)) return tl::unexpected(*refused);
        }
    }
    struct stat st {};
    if (!bool_arg(args, "overwrite") && ::lstat(target.c_str(), &st) == 0)
        return op_error("DEST_EXISTS",
                        "Destination already exists; pass overwrite=true to replace: " + target);
    if (::rename(path->c_str(), target.c_str()) != 0) return io_err(errno);
    return ok_json();
}

OpResult move_op(const Json& args) {
    auto src = required_path(args, "move", "src");
    if (!src) return tl::unexpected(src.error());
    auto dst = required_path(args, "move", "dst");
    if (!dst) return tl::unexpected(dst.error());
    const bool src_is_dir = is_dir_following(*src);
    if (src_is_dir && is_same_or_nested(*src, *dst))
        return op_error("INVALID_ARGS",
                        "Cannot move a directory into itself or a subdirectory of itself");
    // A secret moved elsewhere would leave the deny list behind.
    const Secrets secrets = Secrets::load();
    if (auto refused = refuse_secret_source(*src, secrets)) return tl::unexpected(*refused);
    if (src_is_dir) {
        if (auto refused = refuse_secret_tree(*src)) return tl::unexpected(*refused);
    }
    struct stat st {};
    if (!bool_arg(args, "overwrite") && ::lstat(dst->c_str(), &st) == 0)
        return op_error("DEST_EXISTS",
                        "Destination already exists; pass overwrite=true to replace: " + *dst);
    if (::rename(src->c_str(), dst->c_str()) == 0) return ok_json();
    if (errno != EXDEV) return io_err(errno);
    CopyRun run{.secrets = secrets, .preserve = true, .skipped = {}};
    if (src_is_dir) {
        if (auto r = copy_dir_recursive(*src, *dst, run); !r) return tl::unexpected(r.error());
        if (!run.skipped.empty())
            return op_error("FILE_ERROR", "Could not carry over " + run.skipped.front() +
                                              "; the source was kept: " + *src);
        if (int e = remove_tree(*src); e != 0) return io_err(e);
        return ok_json();
    }
    if (auto r = copy_file(*src, *dst, true, run); !r) return tl::unexpected(r.error());
    if (::unlink(src->c_str()) != 0) return io_err(errno);
    return ok_json();
}

// --- upload and download --------------------------------------------------------------------

OpResult upload_op(const Json& args) {
    auto path = required_path(args, "upload", "path");
    if (!path) return tl::unexpected(path.error());
    const std::string file_name = str_arg(args, "fileName");
    if (file_name.empty())
        return op_error("INVALID_ARGS", "upload requires a non-empty 'fileName'");
    const std::string content = str_arg(args, "contentBase64");
    if (content.empty())
        return op_error("INVALID_ARGS", "inline upload only \u2014 'contentBase64' is required");
    const bool overwrite = bool_arg(args, "overwrite");
    if (file_name.find('/') != std::string::npos)
        return op_error("INVALID_ARGS", "'fileName' must not contain path separators");
    const std::size_t len = content.size();
    std::size_t pad = 0;
    while (pad < len && content[len - 1 - pad] == '=') ++pad;
    const std::size_t quads = (len + 3) / 4 * 3;
    const std::size_t estimate = quads > pad ? quads - pad : 0;
    if (estimate > kMaxInline)
        return op_error("INVALID_ARGS",
                        "inline upload only, \u22641 MiB in v1 \u2014 encoded payload of " +
                            std::to_string(len) + " bytes is too large");
    auto bytes = rmm_base::text::base64_decode_or_fault(content);
    if (!bytes)
        return op_error("INVALID_ARGS",
                        "contentBase64 is not valid base64: " + bytes.error().to_string());
    struct stat st {};
    if (::stat(path->c_str(), &st) != 0) return io_err(errno);
    if (!S_ISDIR(st.st_mode)) return op_error("PATH_NOT_FOUND", "Directory not found: " + *path);
    const std::string target = join(*path, file_name);
    if (!overwrite && ::stat(target.c_str(), &st) == 0)
        return op_error("DEST_EXISTS",
                        "File already exists; pass overwrite=true to replace: " + target);
    Fd dir(::open(path->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir.ok()) return io_err(errno);
    int flags = O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC;
    if (!overwrite) flags |= O_EXCL;
    Fd out(::openat(dir.get(), file_name.c_str(), flags, 0666));
    if (!out.ok()) {
        if (errno == EEXIST)
            return op_error("DEST_EXISTS",
                            "File already exists; pass overwrite=true to replace: " + target);
        return io_err(errno);
    }
    for (std::size_t done = 0; done < bytes->size();) {
        const ssize_t w = ::write(out.get(), bytes->data() + done, bytes->size() - done);
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) return io_err(errno);
        done += static_cast<std::size_t>(w);
    }
    return ok_json();
}

OpResult download_op(const Json& args) {
    auto path = required_path(args, "download", "path");
    if (!path) return tl::unexpected(path.error());
    const OpError denied{"ACCESS_DENIED",
                         "Refusing to download a protected agent/host secret path: " + *path};
    if (norm_is_denied(lexical_form(*path))) return tl::unexpected(denied);
    if (auto c = canonical(*path); c && rmm_base::text::is_utf8(*c) && norm_is_denied(*c))
        return tl::unexpected(denied);
    // Only a regular file is ever opened (opening a device can act on it); the opened
    // object is judged again.
    struct stat st {};
    if (::stat(path->c_str(), &st) != 0) return io_err(errno);
    if (!S_ISREG(st.st_mode)) return op_error("PATH_NOT_FOUND", "File not found: " + *path);
    const std::string& p = *path;
    const OpError pseudo{"INVALID_ARGS", "Refusing to download a pseudo-filesystem path: " + p};
    for (std::string_view root : {"/proc", "/sys", "/dev"}) {
        if (under(p, root)) return tl::unexpected(pseudo);
    }
    Fd in(::open(path->c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    if (!in.ok()) return io_err(errno);
    if (auto real = fd_path(in.get()); real && norm_is_denied(*real)) return tl::unexpected(denied);
    if (::fstat(in.get(), &st) != 0) return io_err(errno);
    if (const Secrets secrets = Secrets::load();
        secrets.refuses(st) || overlay_refuses(in.get(), secrets))
        return tl::unexpected(denied);
    if (!S_ISREG(st.st_mode)) return op_error("PATH_NOT_FOUND", "File not found: " + *path);
    struct statfs sfs {};
    if (::fstatfs(in.get(), &sfs) == 0 && pseudo_fs(static_cast<long>(sfs.f_type)))
        return tl::unexpected(pseudo);
    ::fcntl(in.get(), F_SETFL, 0);
    std::string data;
    data.resize(kMaxInline + 1);
    std::size_t got = 0;
    while (got < data.size()) {
        const ssize_t n = ::read(in.get(), data.data() + got, data.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return io_err(errno);
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    data.resize(got);
    Json doc = Json::object();
    if (got <= kMaxInline) {
        doc["inline"] = rmm_base::text::base64_encode(data);
        doc["sizeBytes"] = got;
        doc["tooLarge"] = false;
    } else {
        doc["sizeBytes"] =
            std::max<std::uint64_t>(static_cast<std::uint64_t>(st.st_size), kMaxInline + 1);
        doc["tooLarge"] = true;
    }
    return rmm_base::json::dump(doc);
}

}  // namespace

std::string lexical_form(std::string_view path) {
    std::vector<std::string_view> kept;
    std::size_t i = 0;
    while (i <= path.size()) {
        auto j = path.find('/', i);
        if (j == std::string_view::npos) j = path.size();
        auto c = path.substr(i, j - i);
        if (c == "..") {
            if (!kept.empty()) kept.pop_back();
        } else if (!c.empty() && c != ".") {
            kept.push_back(c);
        }
        i = j + 1;
    }
    std::string out;
    for (auto c : kept) {
        out += '/';
        out += c;
    }
    return out.empty() ? "/" : out;
}

bool is_agent_path(std::string_view normalized) {
    return under(normalized, kAgentConfigDir) || under(normalized, kAgentStateDir);
}

bool norm_is_denied(std::string_view n) {
    for (std::string_view secret : kHostSecretFiles)
        if (n == secret) return true;
    return is_agent_path(n);
}

bool is_same_or_nested(const std::string& src, const std::string& dst) {
    auto s = canonical(src);
    if (!s) return true;
    std::optional<std::string> d = canonical(dst);
    if (!d) {
        std::vector<std::string> rest;
        std::string cur = dst;
        for (;;) {
            auto parent = parent_of(cur);
            if (!parent) return true;
            rest.push_back(last_component(cur));
            if (auto c = canonical(*parent)) {
                std::string out = *c;
                for (auto it = rest.rbegin(); it != rest.rend(); ++it) out = join(out, *it);
                d = lexical_form(out);
                break;
            }
            cur = *parent;
        }
    }
    return *s == "/" || under(*d, *s);
}

OpResult run_op(std::string_view op, std::string_view args_json, const FileOpsConfig& config) {
    Json args =
        rmm_base::json::parse_bounded(args_json).value_or(Json(nlohmann::json::value_t::discarded));
    if (args.is_discarded())
        return op_error("INVALID_ARGS", "args_json is missing or not valid JSON");
    if (!args.is_object()) return op_error("INVALID_ARGS", "args_json must be a JSON object");
    if (op == "list") return list(args, config);
    if (op == "stat") return stat_op(args);
    if (op == "mkdir") return mkdir_op(args);
    if (op == "delete") return delete_op(args);
    if (op == "rename") return rename_op(args);
    if (op == "copy") return copy_op(args);
    if (op == "move") return move_op(args);
    if (op == "upload") return upload_op(args);
    if (op == "download") return download_op(args);
    return op_error("INVALID_ARGS", "Unknown op '" + std::string(op) + "'");
}

}  // namespace rmm_services_linux::file_dispatch
