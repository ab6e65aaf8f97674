#include "overlay_backing.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <string_view>
#include <vector>

#include <rmm_base/text.hpp>
#include <rmm_base/unique_fd.hpp>

#include "path_util.hpp"
#include "rmm_services_linux/file_dispatch.hpp"

namespace rmm_services_linux::detail {
namespace {

using Fd = rmm_base::UniqueFd;
using file_dispatch::lexical_form;

// A file read through an overlay has the overlay's own device number (a private one per layer
// when the layers lie on different file systems), so the identity check does not know it.
// What backs it is found from the overlay's mount: its layer directories, as the mount named
// them in /proc/self/mountinfo, and the file's path inside the overlay looked up in each of
// them as the overlay looks it up (following the redirect marks of renamed directories and of
// files whose data lies in a layer below), down to the layer holding the file whole. When one
// of these is a secret (or a directory holding one) the overlay's file is refused like it.
//
// A layer's path names what the overlay took when it was mounted; by now it may lead
// elsewhere (a link re-pointed, a bind mount taken away, a later mount laid over it), and what
// lies there then says nothing of the file. So the layers are confirmed as well:
// - a layer whose path, walked now, enters a mount made after the overlay (this namespace's
//   mount table lists its mounts in the order they were made) is shadowed, and so is a path
//   inside a layer that enters such a mount: the overlay's object is refused;
// - a layer whose path leads to no directory now holds nothing;
// - the object shown must be found in the layers as the overlay shows it: a file under the
//   inode number the overlay reports for it (that of the file in the layer it comes from or,
//   for a file the overlay copied up into its upper layer, which then carries the mark of its
//   origin, that of the file it was copied from), a directory in some layer. Otherwise the
//   layers' paths no longer lead to what the overlay shows, and the object is refused;
// - a layer that cannot be judged by its path (a relative path, a path through /proc, which
//   names some process's view, a directory the overlay now lies over itself, a path inside a
//   layer entering an older mount, which the overlay does not see) is searched by its path
//   text as it reads now; an object the other layers do not place is then let through, as is
//   one of an overlay none of whose layers is found (its paths are another namespace's).
// An overlay mounted on this namespace's root is not looked into: that is a container's own
// root, whose layers' paths are the host's.

constexpr long kOverlayMagic = 0x794c7630;  // OVERLAYFS_SUPER_MAGIC
constexpr int kOverlayDepth = 4;            // overlays whose layers are overlays, in turn

// A layer option as the kernel reads it: a backslash escapes the next character, whatever it
// is, and is dropped. With `sep` (":" between lower layers) the value is split where no
// backslash escapes it; "::" (data-only layers after it) gives an empty piece.
std::vector<std::string> kernel_unescape(std::string_view text, std::optional<char> sep) {
    std::vector<std::string> out(1);
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\') {
            if (++i < text.size()) out.back() += text[i];
        } else if (sep && text[i] == *sep) {
            out.emplace_back();
        } else {
            out.back() += text[i];
        }
    }
    return out;
}

// The names of a path's components, "." and ".." kept.
std::vector<std::string> path_names(std::string_view path) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i <= path.size();) {
        const std::size_t j = std::min(path.find('/', i), path.size());
        if (j > i) out.emplace_back(path.substr(i, j - i));
        i = j + 1;
    }
    return out;
}

std::string joined(const std::vector<std::string>& names) {
    std::string out;
    for (const auto& n : names) out += "/" + n;
    return out;
}

// One mount of this namespace, from /proc/self/mountinfo.
struct MountRow {
    long id = 0;
    std::string root;         // the directory of its file system shown at the mount point
    std::string mount_point;  // in this namespace
    std::string fs_type;
    std::string options;  // the super options, as the kernel escapes them
};

std::optional<MountRow> parse_mount_row(std::string_view line) {
    const auto dash = line.find(" - ");
    if (dash == std::string_view::npos) return std::nullopt;
    std::vector<std::string_view> pre;
    for (std::size_t i = 0; i < dash;) {
        const auto j = std::min(line.find(' ', i), dash);
        pre.push_back(line.substr(i, j - i));
        i = j + 1;
    }
    const std::string_view post = line.substr(dash + 3);  // "overlay overlay rw,lowerdir=…"
    const auto sp1 = post.find(' ');
    const auto sp2 = sp1 == std::string_view::npos ? sp1 : post.find(' ', sp1 + 1);
    if (pre.size() < 5 || sp2 == std::string_view::npos) return std::nullopt;
    MountRow row;
    const auto [end, ec] = std::from_chars(pre[0].data(), pre[0].data() + pre[0].size(), row.id);
    if (ec != std::errc() || end != pre[0].data() + pre[0].size()) return std::nullopt;
    row.root = rmm_base::text::unescape_octal(pre[3]);
    row.mount_point = rmm_base::text::unescape_octal(pre[4]);
    row.fs_type = rmm_base::text::unescape_octal(post.substr(0, sp1));
    row.options = std::string(post.substr(sp2 + 1));
    return row;
}

// This namespace's mounts in the order its table lists them, which is the order in which
// they were made there (a mount moved elsewhere keeps its place; mount ids are reused and say
// nothing of it).
class MountTable {
  public:
    static std::optional<MountTable> read() {
        Fd in(::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC));
        if (!in.ok()) return std::nullopt;
        std::string text;
        char buf[65536];
        for (ssize_t n; (n = ::read(in.get(), buf, sizeof buf)) != 0;) {
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 || text.size() > (64u << 20)) return std::nullopt;
            text.append(buf, static_cast<std::size_t>(n));
        }
        MountTable t;
        for (std::size_t at = 0; at < text.size();) {
            const std::size_t end = std::min(text.find('\n', at), text.size());
            if (auto row = parse_mount_row(std::string_view(text).substr(at, end - at))) {
                t.at_.emplace(row->id, t.rows_.size());
                t.rows_.push_back(std::move(*row));
            }
            at = end + 1;
        }
        return t;
    }
    [[nodiscard]] const MountRow* find(long id) const {
        const auto it = at_.find(id);
        return it == at_.end() ? nullptr : &rows_[it->second];
    }
    // Whether the mount `id` was made after the mount `than`.
    [[nodiscard]] bool newer(long id, long than) const {
        const auto a = at_.find(id);
        const auto b = at_.find(than);
        return a != at_.end() && b != at_.end() && a->second > b->second;
    }

  private:
    std::vector<MountRow> rows_;
    std::map<long, std::size_t> at_;
};

// The layers an overlay's super options name, in the order it looks them up: the upper layer
// first, then the lower ones, the data-only layers last.
struct OverlayLayers {
    std::vector<std::string> paths;
    bool has_upper = false;
    std::string marks = "trusted.overlay.";  // the prefix of its own attributes
};

OverlayLayers overlay_layers(std::string_view opts) {
    OverlayLayers out;
    std::optional<std::string> upper;
    // The super options: separated by ",", each one octal-escaped by the kernel (a comma
    // or backslash of a value shows as "\054" or "\134"). Undone, a value is the text the
    // mount was given: "lowerdir" and "upperdir" with the overlay's backslash escapes,
    // "lowerdir+" and "datadir+" (one path each, never escaped) as they are; "userxattr"
    // moves the overlay's own attributes into the user namespace.
    for (std::size_t i = 0; i <= opts.size();) {
        const std::size_t j = std::min(opts.find(',', i), opts.size());
        const std::string opt = rmm_base::text::unescape_octal(opts.substr(i, j - i));
        i = j + 1;
        if (opt == "userxattr") out.marks = "user.overlay.";
        const auto eq = opt.find('=');
        if (eq == std::string::npos) continue;
        const std::string key = opt.substr(0, eq);
        const std::string_view value = std::string_view(opt).substr(eq + 1);
        if (key == "lowerdir") {
            for (std::string& layer : kernel_unescape(value, ':'))
                if (!layer.empty()) out.paths.push_back(std::move(layer));
        } else if (key == "upperdir") {
            upper = std::move(kernel_unescape(value, std::nullopt).front());
        } else if (key == "lowerdir+" || key == "datadir+") {
            out.paths.emplace_back(value);
        }
    }
    if (upper) {
        out.paths.insert(out.paths.begin(), std::move(*upper));
        out.has_upper = true;
    }
    return out;
}

// The mount id of an open descriptor.
std::optional<long> mount_id_of(int fd) {
    struct statx sx {};
    if (::statx(fd, "", AT_EMPTY_PATH, STATX_MNT_ID, &sx) == 0 && (sx.stx_mask & STATX_MNT_ID) != 0)
        return static_cast<long>(sx.stx_mnt_id);
    // Kernels before 5.8 name it in fdinfo only.
    Fd in(::open(("/proc/self/fdinfo/" + std::to_string(fd)).c_str(), O_RDONLY | O_CLOEXEC));
    if (!in.ok()) return std::nullopt;
    char buf[4096];
    const ssize_t n = ::read(in.get(), buf, sizeof buf - 1);
    if (n <= 0) return std::nullopt;
    const std::string_view text(buf, static_cast<std::size_t>(n));
    const auto at = text.find("mnt_id:");
    if (at == std::string_view::npos) return std::nullopt;
    return std::strtol(buf + at + 7, nullptr, 10);
}

// The overlay's attribute `name` on the object open at `fd` (an O_PATH descriptor), when it
// carries one (an unreadably long value reads as empty).
std::optional<std::string> overlay_mark(int fd, const std::string& name) {
    const std::string at = "/proc/self/fd/" + std::to_string(fd);
    char buf[PATH_MAX];
    const ssize_t n = ::getxattr(at.c_str(), name.c_str(), buf, sizeof buf);
    if (n < 0) return errno == ERANGE ? std::optional<std::string>("") : std::nullopt;
    return std::string(buf, static_cast<std::size_t>(n));
}

// Whether the inode number the overlay shows is that of the layer's file: the same, or with
// the layer's index in the high bits, as an overlay numbering all its layers' files in one
// space ("xino") shows it.
bool same_number(std::uint64_t shown, std::uint64_t real) {
    constexpr std::uint64_t kLow = (std::uint64_t{1} << 48) - 1;
    return shown == real || (real <= kLow && (shown & kLow) == real);
}

// Where a layer of an overlay lies now.
struct Layer {
    enum class State {
        kConfirmed,  // a directory outside the overlay, reached over no mount made after it
        kGone,       // its path leads to no directory now
        kUnknown,    // not to be judged by its path (see above)
        kShadowed,   // its path enters a mount made after the overlay
    };
    State state = State::kUnknown;
    std::string path;  // as the mount names it
    bool upper = false;
    Fd dir;
    long mnt = 0;
};

// Walks the layer's path from the root, one component at a time, following links as the
// mount followed them (a container's layers are often named by links).
Layer find_layer(std::string path, bool upper, long overlay, const MountTable& table) {
    Layer layer;
    layer.path = std::move(path);
    layer.upper = upper;
    // A relative path is the mounting process's working directory's.
    if (layer.path.empty() || layer.path.front() != '/') return layer;
    Fd cur(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    std::optional<long> mnt = cur.ok() ? mount_id_of(cur.get()) : std::nullopt;
    if (!mnt) return layer;
    for (const std::string& name : path_names(layer.path)) {
        Fd next(::openat(cur.get(), name.c_str(), O_PATH | O_CLOEXEC));
        if (!next.ok()) {
            if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP)
                layer.state = Layer::State::kGone;
            return layer;
        }
        const auto m = mount_id_of(next.get());
        const MountRow* row = m ? table.find(*m) : nullptr;
        if (row == nullptr || row->fs_type == "proc") return layer;
        if (table.newer(*m, overlay)) {
            layer.state = Layer::State::kShadowed;
            return layer;
        }
        if (*m == overlay && *mnt != overlay) return layer;  // the overlay lies over it
        cur = std::move(next);
        mnt = m;
    }
    struct stat st {};
    if (::fstat(cur.get(), &st) != 0) return layer;
    if (!S_ISDIR(st.st_mode)) {
        layer.state = Layer::State::kGone;
        return layer;
    }
    if (*mnt == overlay) return layer;
    layer.state = Layer::State::kConfirmed;
    layer.dir = std::move(cur);
    layer.mnt = *mnt;
    return layer;
}

enum class Lookup { kFound, kAbsent, kUnknown, kShadowed };

// A redirect mark met on the way: the entry at `at` is found in the layers below under `to`.
struct Redirect {
    std::size_t at;
    std::string to;
};

// `names` looked up in a confirmed layer as the overlay looks them up: one at a time, never
// through a link and never into another mount (the overlay sees its layer without the mounts
// laid inside it). The redirect marks met (a renamed directory, a file whose data lies in a
// layer below under another name) are gathered for the layers below.
Lookup look_up(const Layer& layer, const std::vector<std::string>& names, long overlay,
               const MountTable& table, const std::string& marks, Fd& found,
               std::vector<Redirect>& redirects) {
    Fd cur(::fcntl(layer.dir.get(), F_DUPFD_CLOEXEC, 0));
    if (!cur.ok()) return Lookup::kUnknown;
    for (std::size_t i = 0; i < names.size(); ++i) {
        Fd next(::openat(cur.get(), names[i].c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        if (!next.ok()) return Lookup::kAbsent;
        const auto m = mount_id_of(next.get());
        if (!m) return Lookup::kUnknown;
        if (*m != layer.mnt) return table.newer(*m, overlay) ? Lookup::kShadowed : Lookup::kUnknown;
        struct stat st {};
        if (::fstat(next.get(), &st) != 0) return Lookup::kUnknown;
        if (i + 1 < names.size() && !S_ISDIR(st.st_mode)) return Lookup::kAbsent;
        if (S_ISDIR(st.st_mode) || S_ISREG(st.st_mode)) {
            if (auto to = overlay_mark(next.get(), marks + "redirect"); to && !to->empty())
                redirects.push_back({i, std::move(*to)});
        }
        cur = std::move(next);
    }
    found = std::move(cur);
    return Lookup::kFound;
}

// The names to look up in the layers below, after the redirect marks one layer gave: an
// absolute mark replaces the path down to its entry, a relative one renames the entry. A
// mark the overlay would not take ("." or ".." in it, a "/" in a relative one) is passed over.
std::vector<std::string> redirected(std::vector<std::string> names,
                                    const std::vector<Redirect>& marks) {
    std::ptrdiff_t shift = 0;
    for (const auto& r : marks) {
        const auto at = static_cast<std::ptrdiff_t>(r.at) + shift;
        if (at < 0 || static_cast<std::size_t>(at) >= names.size()) continue;
        std::vector<std::string> head;
        if (r.to.front() == '/') {
            head = path_names(r.to);
        } else if (r.to.find('/') == std::string::npos) {
            head.assign(names.begin(), names.begin() + at);
            head.push_back(r.to);
        } else {
            continue;
        }
        if (std::any_of(head.begin(), head.end(),
                        [](const std::string& n) { return n == "." || n == ".."; }))
            continue;
        head.insert(head.end(), names.begin() + at + 1, names.end());
        shift +=
            static_cast<std::ptrdiff_t>(head.size()) - static_cast<std::ptrdiff_t>(names.size());
        names = std::move(head);
    }
    return names;
}

bool overlay_refuses(int fd, const IsSecret& is_secret, const MountTable& table, int depth);

// Whether the object open at `at`, found for an object of the overlay `overlay` under the
// path text `shown`, is a secret, a directory holding one, or (another overlay's) backed by
// one.
bool backs_secret(int at, const std::string& shown, const IsSecret& is_secret,
                  const MountTable& table, long overlay, int depth) {
    if (is_secret(at, shown)) return true;
    return mount_id_of(at) != overlay && overlay_refuses(at, is_secret, table, depth - 1);
}

// Whether the open object `fd`, on an overlay, is refused: backed in one of its layers by a
// secret or a directory holding one, shown through a shadowed layer, or not placed in its
// layers (see above).
bool overlay_refuses(int fd, const IsSecret& is_secret, const MountTable& table, int depth) {
    struct statfs sfs {};
    if (depth <= 0 || ::fstatfs(fd, &sfs) != 0 || static_cast<long>(sfs.f_type) != kOverlayMagic)
        return false;
    const auto id = mount_id_of(fd);
    const auto path = fd_path(fd);
    const MountRow* row = id ? table.find(*id) : nullptr;
    if (row == nullptr || !path || row->fs_type != "overlay") return false;
    if (!under(*path, row->mount_point)) return false;
    const std::vector<std::string> names = path_names(
        lexical_form(row->root + "/" +
                     (row->mount_point == "/" ? *path : path->substr(row->mount_point.size()))));
    struct stat shown {};
    if (::fstat(fd, &shown) != 0) return false;
    const OverlayLayers given = overlay_layers(row->options);
    bool unknown = false;    // a layer not looked at as the overlay sees it
    bool confirmed = false;  // a layer found where its path leads
    bool placed = false;     // the object found as the overlay shows it
    // As well as may be: the path text followed as it reads now.
    auto by_text = [&](const std::string& layer, const std::vector<std::string>& at) {
        if (layer.empty() || layer.front() != '/') return false;
        const std::string backing = at.empty() ? layer : lexical_form(layer + joined(at));
        Fd b(::open(backing.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        return b.ok() && backs_secret(b.get(), backing, is_secret, table, *id, depth);
    };
    std::vector<std::string> below = names;  // the names looked up in the next layer
    for (std::size_t i = 0; i < given.paths.size(); ++i) {
        const Layer layer = find_layer(given.paths[i], given.has_upper && i == 0, *id, table);
        if (layer.state == Layer::State::kShadowed) return true;
        if (layer.state == Layer::State::kGone) continue;
        // The names as the overlay looks them up here, and (when a redirect changed them) as
        // the path reads.
        std::vector<std::vector<std::string>> tries = {below};
        if (below != names) tries.push_back(names);
        if (layer.state == Layer::State::kUnknown) {
            unknown = true;
            for (const auto& at : tries)
                if (by_text(layer.path, at)) return true;
            continue;
        }
        confirmed = true;
        std::vector<Redirect> marks;
        for (std::size_t t = 0; t < tries.size(); ++t) {
            Fd found;
            std::vector<Redirect> met;
            switch (look_up(layer, tries[t], *id, table, given.marks, found, met)) {
                case Lookup::kShadowed:
                    return true;
                case Lookup::kUnknown:
                    unknown = true;
                    if (by_text(layer.path, tries[t])) return true;
                    break;
                case Lookup::kAbsent:
                    break;
                case Lookup::kFound: {
                    if (backs_secret(found.get(), layer.path + joined(tries[t]), is_secret, table,
                                     *id, depth))
                        return true;
                    struct stat st {};
                    if (::fstat(found.get(), &st) != 0) break;
                    if (S_ISDIR(shown.st_mode)) {  // merged with the layers below
                        placed = placed || S_ISDIR(st.st_mode);
                        break;
                    }
                    const bool agrees =
                        same_number(shown.st_ino, st.st_ino) ||
                        (layer.upper && overlay_mark(found.get(), given.marks + "origin"));
                    // Where the overlay finds a file whole, the layers below do not back it.
                    if (agrees && t == 0 && !overlay_mark(found.get(), given.marks + "metacopy"))
                        return false;
                    placed = placed || agrees;
                    break;
                }
            }
            if (t == 0) marks = std::move(met);
        }
        below = redirected(std::move(below), marks);
    }
    return !placed && !unknown && confirmed;
}

}  // namespace

bool overlay_refuses(int fd, const IsSecret& is_secret) {
    struct statfs sfs {};
    if (::fstatfs(fd, &sfs) != 0 || static_cast<long>(sfs.f_type) != kOverlayMagic) return false;
    const auto table = MountTable::read();
    return table && overlay_refuses(fd, is_secret, *table, kOverlayDepth);
}

}  // namespace rmm_services_linux::detail
