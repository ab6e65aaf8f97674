#include "overlay_backing.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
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
// What backs it is found from the overlay's mount: its layer directories, listed in
// /proc/self/mountinfo, joined with the file's path inside the overlay. When one of these is
// a secret (or a directory holding one) the overlay's file is refused like it.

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

struct OverlayMount {
    std::string root;         // the overlay's directory shown at the mount point
    std::string mount_point;  // in this namespace
    std::vector<std::string> layers;
};

// The overlay mount with id `mnt_id`, from this process's mountinfo.
std::optional<OverlayMount> overlay_mount(long mnt_id) {
    Fd in(::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC));
    if (!in.ok()) return std::nullopt;
    std::string text;
    char buf[65536];
    for (ssize_t n; (n = ::read(in.get(), buf, sizeof buf)) != 0;) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 || text.size() > (64u << 20)) return std::nullopt;
        text.append(buf, static_cast<std::size_t>(n));
    }
    const std::string id = std::to_string(mnt_id) + " ";
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t end = std::min(text.find('\n', at), text.size());
        const std::string_view line = std::string_view(text).substr(at, end - at);
        at = end + 1;
        if (!line.starts_with(id)) continue;
        const auto dash = line.find(" - ");
        if (dash == std::string_view::npos) return std::nullopt;
        std::vector<std::string_view> pre;
        for (std::size_t i = 0; i <= dash;) {
            const auto j = std::min(line.find(' ', i), dash);
            pre.push_back(line.substr(i, j - i));
            i = j + 1;
        }
        std::string_view post = line.substr(dash + 3);  // "overlay overlay rw,lowerdir=…"
        const auto sp1 = post.find(' ');
        const auto sp2 = sp1 == std::string_view::npos ? sp1 : post.find(' ', sp1 + 1);
        if (pre.size() < 5 || sp2 == std::string_view::npos) return std::nullopt;
        OverlayMount m{
            rmm_base::text::unescape_octal(pre[3]), rmm_base::text::unescape_octal(pre[4]), {}};
        // The super options: separated by ",", each one octal-escaped by the kernel (a comma
        // or backslash of a value shows as "\054" or "\134"). Undone, a value is the text the
        // mount was given: "lowerdir" and "upperdir" with the overlay's backslash escapes,
        // "lowerdir+" and "datadir+" (one path each, never escaped) as they are.
        const std::string_view opts = post.substr(sp2 + 1);
        for (std::size_t i = 0; i <= opts.size();) {
            const std::size_t j = std::min(opts.find(',', i), opts.size());
            const std::string opt = rmm_base::text::unescape_octal(opts.substr(i, j - i));
            i = j + 1;
            const auto eq = opt.find('=');
            if (eq == std::string::npos) continue;
            const std::string key = opt.substr(0, eq);
            const std::string_view value = std::string_view(opt).substr(eq + 1);
            if (key == "lowerdir") {
                for (std::string& layer : kernel_unescape(value, ':'))
                    if (!layer.empty()) m.layers.push_back(std::move(layer));
            } else if (key == "upperdir") {
                m.layers.push_back(std::move(kernel_unescape(value, std::nullopt).front()));
            } else if (key == "lowerdir+" || key == "datadir+") {
                m.layers.emplace_back(value);
            }
        }
        return m;
    }
    return std::nullopt;
}

// The mount id of an open descriptor.
std::optional<long> mount_id_of(int fd) {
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

// Whether the open object `fd`, on an overlay, is backed in one of its layers by a secret or
// a directory holding one.
bool overlay_backs_secret(int fd, const IsSecret& is_secret, int depth) {
    struct statfs sfs {};
    if (depth <= 0 || ::fstatfs(fd, &sfs) != 0 || static_cast<long>(sfs.f_type) != kOverlayMagic)
        return false;
    const auto id = mount_id_of(fd);
    const auto path = fd_path(fd);
    if (!id || !path) return false;
    const auto m = overlay_mount(*id);
    if (!m || !under(*path, m->mount_point)) return false;
    const std::string rel = lexical_form(
        m->root + "/" + (m->mount_point == "/" ? *path : path->substr(m->mount_point.size())));
    for (const std::string& layer : m->layers) {
        if (layer.empty() || layer.front() != '/') continue;  // not a path of this namespace
        const std::string backing = rel == "/" ? layer : lexical_form(layer + rel);
        Fd b(::open(backing.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        if (!b.ok()) continue;  // not in this layer
        if (is_secret(b.get(), backing)) return true;
        if (overlay_backs_secret(b.get(), is_secret, depth - 1)) return true;
    }
    return false;
}

}  // namespace

bool overlay_refuses(int fd, const IsSecret& is_secret) {
    return overlay_backs_secret(fd, is_secret, kOverlayDepth);
}

}  // namespace rmm_services_linux::detail
