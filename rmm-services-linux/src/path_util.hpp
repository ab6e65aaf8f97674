// Small path helpers shared by the file operations.
#pragma once

#include <unistd.h>

#include <climits>
#include <optional>
#include <string>
#include <string_view>

namespace rmm_services_linux::detail {

// Whether `path` is `dir` or lies below it (both in lexical form).
inline bool under(std::string_view path, std::string_view dir) {
    return path == dir ||
           (path.size() > dir.size() && path.starts_with(dir) && path[dir.size()] == '/');
}

// The real path of an open descriptor.
inline std::optional<std::string> fd_path(int fd) {
    char buf[PATH_MAX + 1];
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t n = ::readlink(link.c_str(), buf, PATH_MAX);
    if (n <= 0) return std::nullopt;
    return std::string(buf, static_cast<std::size_t>(n));
}

}  // namespace rmm_services_linux::detail
