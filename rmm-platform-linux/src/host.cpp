#include "rmm_platform_linux/host.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>

#include "text_util.hpp"

namespace rmm_platform_linux {

using rmm_common::error::IoError;

std::filesystem::path HostRoot::operator()(std::string_view absolute) const {
    if (prefix_.empty()) return std::filesystem::path(absolute);
    while (!absolute.empty() && absolute.front() == '/') absolute.remove_prefix(1);
    return prefix_ / std::filesystem::path(absolute);
}

cmd_util::CommandSource& HostContext::source() const {
    if (commands) return *commands;
    static const auto system = cmd_util::system_command_source();
    return *system;
}

namespace {

class SystemFilesystemProbe final : public FilesystemProbe {
  public:
    std::optional<std::uint64_t> device_of(const std::string& path) override {
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0) return std::nullopt;
        return static_cast<std::uint64_t>(st.st_dev);
    }
    std::optional<FsUsage> usage_of(const std::string& path) override {
        struct statvfs sv {};
        if (::statvfs(path.c_str(), &sv) != 0) return std::nullopt;
        return FsUsage{static_cast<std::uint64_t>(sv.f_frsize),
                       static_cast<std::uint64_t>(sv.f_blocks),
                       static_cast<std::uint64_t>(sv.f_bavail)};
    }
};

}  // namespace

std::shared_ptr<FilesystemProbe> system_filesystem_probe() {
    static const auto probe = std::make_shared<SystemFilesystemProbe>();
    return probe;
}

namespace fsread {

tl::expected<std::string, IoError> read_bytes(const std::filesystem::path& p) {
    int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return tl::unexpected(IoError::last_os_error());
    std::string out;
    char buf[16384];
    while (true) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            IoError err = IoError::last_os_error();
            ::close(fd);
            return tl::unexpected(err);
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

tl::expected<std::string, IoError> read_text(const std::filesystem::path& p) {
    auto bytes = read_bytes(p);
    if (!bytes) return bytes;
    if (!detail::is_valid_utf8(*bytes))
        return tl::unexpected(IoError::custom("InvalidData", "stream did not contain valid UTF-8"));
    return bytes;
}

std::optional<std::string> read_text_opt(const std::filesystem::path& p) {
    auto t = read_text(p);
    if (!t) return std::nullopt;
    return std::move(*t);
}

bool exists(const std::filesystem::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0;
}

tl::expected<std::vector<std::string>, IoError> list_dir(const std::filesystem::path& p) {
    DIR* dir = ::opendir(p.c_str());
    if (dir == nullptr) return tl::unexpected(IoError::last_os_error());
    std::vector<std::string> names;
    while (true) {
        errno = 0;
        struct dirent* e = ::readdir(dir);
        if (e == nullptr) break;
        std::string_view name = e->d_name;
        if (name == "." || name == "..") continue;
        names.emplace_back(name);
    }
    ::closedir(dir);
    return names;
}

}  // namespace fsread

}  // namespace rmm_platform_linux
