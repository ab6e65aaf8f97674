#include "rmm_firewall/firewall_snapshot.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>

#include <rmm_common/ids.hpp>
#include <rmm_platform_linux/security/firewall.hpp>

namespace rmm_firewall {

namespace fs = std::filesystem;
namespace ft = rmm_platform_linux::security::firewall_text;
using rmm_platform_linux::security::firewall_rule::FirewallEngineKind;

namespace {

std::string os_text(int err) {
    return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")";
}

tl::expected<void, std::string> prepare_dir(const fs::path& dir) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return tl::unexpected(os_text(ec.value()));
    if (::chmod(dir.c_str(), 0700) != 0) return tl::unexpected(os_text(errno));
    return {};
}

// Create-new, 0600 whatever the umask, all bytes written.
tl::expected<void, std::string> write_new(const fs::path& path, std::string_view bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return tl::unexpected(os_text(errno));
    if (::fchmod(fd, 0600) != 0) {
        const int e = errno;
        ::close(fd);
        return tl::unexpected(os_text(e));
    }
    std::size_t done = 0;
    while (done < bytes.size()) {
        const auto n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int e = errno;
            ::close(fd);
            return tl::unexpected(os_text(e));
        }
        done += static_cast<std::size_t>(n);
    }
    if (::close(fd) != 0) return tl::unexpected(os_text(errno));
    return {};
}

tl::expected<std::string, std::string> read_all(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return tl::unexpected(os_text(errno));
    std::string out;
    char buf[65536];
    for (;;) {
        const auto n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int e = errno;
            ::close(fd);
            return tl::unexpected(os_text(e));
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

tl::expected<void, std::string> remove_if_present(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return {};
    if (::unlink(path.c_str()) != 0) return tl::unexpected(os_text(errno));
    return {};
}

std::optional<SessionRecord> parse_session(std::string id, std::string_view text) {
    SessionRecord r;
    r.session_id = std::move(id);
    bool engine = false;
    bool deadline = false;
    for (auto line : ft::lines(text)) {
        if (line.substr(0, 7) == "engine=") {
            auto n = ft::parse_u32(line.substr(7));
            if (!n || *n > 3) return std::nullopt;
            r.engine = static_cast<FirewallEngineKind>(*n);
            engine = true;
        } else if (line.substr(0, 9) == "deadline=") {
            auto n = ft::parse_u64(line.substr(9));
            if (!n) return std::nullopt;
            r.deadline_unix = static_cast<std::int64_t>(*n);
            deadline = true;
        }
    }
    if (!engine || !deadline) return std::nullopt;
    return r;
}

}  // namespace

tl::expected<fs::path, std::string> SnapshotStore::write_snapshot(std::string_view session_id,
                                                                  std::string_view bytes) const {
    if (!rmm_common::ids::is_uuid_like(session_id))
        return tl::unexpected(std::string("firewall snapshot session_id must be a canonical UUID"));
    if (bytes.size() > kSnapshotLimit)
        return tl::unexpected("snapshot of " + std::to_string(bytes.size()) +
                              " bytes exceeds the 102400-byte limit");
    if (auto d = prepare_dir(dir_); !d) return tl::unexpected(d.error());
    const auto path = dir_ / (std::string(session_id) + ".snap");
    if (auto w = write_new(path, bytes); !w) return tl::unexpected(w.error());
    return path;
}

tl::expected<std::string, std::string> SnapshotStore::read_snapshot(
    std::string_view session_id) const {
    return read_all(dir_ / (std::string(session_id) + ".snap"));
}

tl::expected<void, std::string> SnapshotStore::delete_snapshot(std::string_view session_id) const {
    return remove_if_present(dir_ / (std::string(session_id) + ".snap"));
}

tl::expected<void, std::string> SnapshotStore::write_session(const SessionRecord& record) const {
    if (!rmm_common::ids::is_uuid_like(record.session_id))
        return tl::unexpected(std::string("firewall snapshot session_id must be a canonical UUID"));
    if (auto d = prepare_dir(dir_); !d) return tl::unexpected(d.error());
    const auto text = "engine=" + std::to_string(static_cast<int>(record.engine)) +
                      "\ndeadline=" + std::to_string(record.deadline_unix) + "\n";
    const auto path = dir_ / (record.session_id + ".session");
    (void)remove_if_present(path);
    return write_new(path, text);
}

tl::expected<void, std::string> SnapshotStore::delete_session(std::string_view session_id) const {
    return remove_if_present(dir_ / (std::string(session_id) + ".session"));
}

std::vector<SessionRecord> SnapshotStore::list_sessions() const {
    std::vector<SessionRecord> out;
    std::error_code ec;
    for (fs::directory_iterator it(dir_, ec), end; !ec && it != end; it.increment(ec)) {
        const auto name = it->path().filename().string();
        if (name.size() <= 8 || name.substr(name.size() - 8) != ".session") continue;
        const auto id = name.substr(0, name.size() - 8);
        if (!rmm_common::ids::is_uuid_like(id)) continue;
        auto text = read_all(it->path());
        if (!text) continue;
        if (auto r = parse_session(id, *text)) out.push_back(std::move(*r));
    }
    std::sort(out.begin(), out.end(),
              [](const auto& a, const auto& b) { return a.session_id < b.session_id; });
    return out;
}

tl::expected<void, std::string> SnapshotStore::cleanup_expired() const {
    const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
    struct stat dst {};
    if (::stat(dir_.c_str(), &dst) != 0) return {};
    // Sessions still pending (their timer, capped at a day, has not run out a day ago).
    std::vector<std::string> pending;
    for (const auto& s : list_sessions())
        if (now <= s.deadline_unix + kSnapshotMaxAgeSeconds) pending.push_back(s.session_id);
    std::error_code ec;
    fs::directory_iterator it(dir_, ec);
    if (ec) return tl::unexpected(os_text(ec.value()));
    for (fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) return tl::unexpected(os_text(ec.value()));
        const auto path = it->path();
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) return tl::unexpected(os_text(errno));
        const auto name = path.filename().string();
        const auto dot = name.rfind('.');
        const auto stem = dot == std::string::npos ? name : name.substr(0, dot);
        if (std::find(pending.begin(), pending.end(), stem) != pending.end()) continue;
        const std::int64_t mtime = st.st_mtim.tv_sec;
        if (mtime > now) continue;
        if (now - mtime > kSnapshotMaxAgeSeconds) (void)::unlink(path.c_str());
    }
    if (ec) return tl::unexpected(os_text(ec.value()));
    return {};
}

}  // namespace rmm_firewall
