#include <rmm_base/crypto.hpp>

#include <rmm_base/fs.hpp>
#include <rmm_base/io_error.hpp>
#include <rmm_base/text.hpp>
#include "rmm_base/unique_fd.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <fstream>
#include <string>

namespace rmm_base::fs {

namespace {

using Fd = rmm_base::UniqueFd;

tl::unexpected<FsError> fail(std::string_view step, int code) {
    return tl::unexpected(FsError{code, step});
}

}  // namespace

std::string FsError::message() const {
    return io_error_text(code);
}

std::filesystem::path temp_path_for(const std::filesystem::path& path, TempName naming) {
    switch (naming) {
        case TempName::AppendTmp: {
            std::filesystem::path p = path;
            p += ".tmp";
            return p;
        }
        case TempName::ReplaceExtension: {
            std::filesystem::path p = path;
            p.replace_extension("tmp");
            return p;
        }
        case TempName::Random:
            break;
    }
    std::array<std::uint8_t, 8> r{};
    if (!crypto::random_bytes(std::span<std::uint8_t>(r))) {
        // Fall back to pid and time; O_EXCL still refuses any existing name.
        const auto v = static_cast<std::uint64_t>(::getpid()) ^
                       static_cast<std::uint64_t>(::time(nullptr)) << 20;
        for (std::size_t i = 0; i < r.size(); ++i) r[i] = static_cast<std::uint8_t>(v >> (8 * i));
    }
    std::string name = ".";
    name += path.filename().string();
    name += '.';
    name += text::hex_encode(std::span<const std::uint8_t>(r));
    name += ".tmp";
    return path.parent_path() / name;
}

tl::expected<void, FsError> write_atomic(const std::filesystem::path& path, std::string_view data,
                                         const AtomicWriteOptions& options) {
    const std::filesystem::path tmp = temp_path_for(path, options.temp_name);
    constexpr int kFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    int raw = ::open(tmp.c_str(), kFlags, options.mode);
    if (raw < 0 && errno == EEXIST && options.temp_name != TempName::Random) {
        // Left over by an interrupted earlier write: remove it (a symlink is removed, not
        // followed) and try once more.
        ::unlink(tmp.c_str());
        raw = ::open(tmp.c_str(), kFlags, options.mode);
    }
    if (raw < 0) return fail("open", errno);
    Fd fd(raw);
    const auto abandon = [&](std::string_view step, int code) {
        ::unlink(tmp.c_str());
        return fail(step, code);
    };
    if (::fchmod(fd.get(), options.mode) != 0) return abandon("chmod", errno);
    std::string_view rest = data;
    while (!rest.empty()) {
        const ssize_t n = ::write(fd.get(), rest.data(), rest.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return abandon("write", errno);
        }
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
    if (options.fsync_file && ::fsync(fd.get()) != 0) return abandon("fsync", errno);
    if (fd.close_checked() != 0) return abandon("close", errno);
    if (::rename(tmp.c_str(), path.c_str()) != 0)
        return options.keep_temp_after_failed_rename ? fail("rename", errno)
                                                     : abandon("rename", errno);
    if (options.fsync_dir) {
        std::filesystem::path dir = path.parent_path();
        if (dir.empty()) dir = ".";
        const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dfd < 0) return fail("open directory", errno);
        Fd d(dfd);
        if (::fsync(d.get()) != 0) return fail("fsync directory", errno);
    }
    return {};
}

namespace {

// Reads `fd` to its end, refusing more than `max_bytes`; `expected` sizes the first allocation.
tl::expected<std::string, FsError> read_to_end(int fd, std::size_t max_bytes,
                                               std::size_t expected) {
    std::string out;
    out.reserve(expected + 1);
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail("read", errno);
        }
        if (n == 0) break;
        if (out.size() + static_cast<std::size_t>(n) > max_bytes) return fail("read", EFBIG);
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

}  // namespace

tl::expected<std::string, FsError> read_file(const std::filesystem::path& path,
                                             std::size_t max_bytes) {
    const int raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (raw < 0) return fail("open", errno);
    Fd fd(raw);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return fail("stat", errno);
    if (S_ISDIR(st.st_mode)) return fail("read", EISDIR);
    std::size_t expected = 0;
    if (S_ISREG(st.st_mode) && st.st_size > 0)
        expected = std::min<std::size_t>(static_cast<std::size_t>(st.st_size), max_bytes);
    return read_to_end(fd.get(), max_bytes, expected);
}

tl::expected<std::string, FsError> read_regular_file(const std::filesystem::path& path,
                                                     std::size_t max_bytes, Links links) {
    int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
    if (links == Links::Refuse) flags |= O_NOFOLLOW;
    const int raw = ::open(path.c_str(), flags);
    if (raw < 0) return fail("open", errno);
    Fd fd(raw);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return fail("stat", errno);
    if (S_ISDIR(st.st_mode)) return fail("read", EISDIR);
    if (!S_ISREG(st.st_mode)) return fail("open", kNotRegularFile);
    if (static_cast<std::uint64_t>(st.st_size) > max_bytes) return fail("read", EFBIG);
    return read_to_end(fd.get(), max_bytes, static_cast<std::size_t>(st.st_size));
}

bool is_dir_no_follow(const std::filesystem::path& path) noexcept {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool list_dir(const std::filesystem::path& dir, std::vector<std::filesystem::path>& out) {
    std::error_code ec;
    std::filesystem::directory_iterator it(dir, ec);
    if (ec) return false;
    for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        out.push_back(dir / it->path().filename());
    }
    return true;
}

std::string quoted_path_list(const std::vector<std::filesystem::path>& paths) {
    std::string out = "[";
    for (std::size_t i = 0; i < paths.size(); ++i) {
        if (i) out += ", ";
        out += '"' + text::to_utf8_lossy(paths[i].string()) + '"';
    }
    return out + "]";
}

mode_t plain_create_mode() {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("Umask:", 0) != 0) continue;
        try {
            return static_cast<mode_t>(0666 & ~std::stoul(line.substr(6), nullptr, 8));
        } catch (...) {
            break;
        }
    }
    return 0644;
}

}  // namespace rmm_base::fs
