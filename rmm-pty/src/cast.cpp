#include "rmm_pty/cast.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <rmm_base/io_error.hpp>
#include <rmm_base/log.hpp>
#include <rmm_base/rt.hpp>
#include <rmm_base/rt/blocking_job.hpp>
#include <rmm_base/text.hpp>

namespace rmm_pty::cast {
namespace {

namespace log = rmm_base::log;
constexpr std::string_view kTarget = "rmm_pty::cast";
constexpr std::string_view kMarker =
    "\r\n*** transcript truncated: 52428800-byte cap exceeded ***\r\n";

std::string quoted(const std::filesystem::path& p) {
    return rmm_base::text::debug_quote(p.string());
}

// Writes all of `line`; the errno of the failure (0 when a write accepted nothing).
std::optional<int> write_all(int fd, std::string_view line) {
    while (!line.empty()) {
        const ssize_t n = ::write(fd, line.data(), line.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (n == 0) return 0;
        line.remove_prefix(static_cast<std::size_t>(n));
    }
    return std::nullopt;
}

std::string write_error_text(int err) {
    return err == 0 ? std::string("failed to write whole buffer") : rmm_base::io_error_text(err);
}

}  // namespace

CastRecorder::CastRecorder(std::filesystem::path path, rmm_base::UniqueFd fd, std::uint64_t bytes,
                           std::uint64_t cap)
    : path_(std::move(path)), file_(std::move(fd)), bytes_written_(bytes), cap_(cap) {}

CastRecorder::CastRecorder(CastRecorder&& o) noexcept
    : path_(std::move(o.path_)),
      file_(std::move(o.file_)),
      bytes_written_(o.bytes_written_),
      cap_(o.cap_),
      truncated_(o.truncated_) {}

CastRecorder& CastRecorder::operator=(CastRecorder&& o) noexcept {
    if (this != &o) {
        finish();
        path_ = std::move(o.path_);
        file_ = std::move(o.file_);
        bytes_written_ = o.bytes_written_;
        cap_ = o.cap_;
        truncated_ = o.truncated_;
    }
    return *this;
}

CastRecorder::~CastRecorder() {
    finish();
}

void CastRecorder::finish() noexcept {
    if (!file_) return;
    log::warn(kTarget, "CastRecorder dropped without close() \u2014 synchronous best-effort fsync",
              {{"event", "cast.drop_without_close"},
               {"path", path_.string()},
               {"bytes", bytes_written_}});
    (void)::fsync(file_.get());
    file_.reset();
}

boost::asio::awaitable<tl::expected<CastRecorder, RmmError>> CastRecorder::create(
    std::filesystem::path path, types::CastHeader header, std::uint64_t cap) {
    using Result = tl::expected<CastRecorder, RmmError>;
    if (path.has_parent_path()) {
        const std::filesystem::path dir = path.parent_path();
        auto mkdir = [dir]() -> std::error_code {
            std::error_code ec;
            std::filesystem::create_directories(dir, ec);
            return ec;
        };
        auto mkdir_op = rmm_base::rt::run_blocking_job(mkdir);
        auto made = co_await std::move(mkdir_op);
        if (!made)
            co_return Result(tl::unexpect, RmmError::pty_error("cast: mkdir " + quoted(dir) +
                                                               ": background task failed"));
        if (*made)
            co_return Result(tl::unexpect,
                             RmmError::pty_error("cast: mkdir " + quoted(dir) + ": " +
                                                 rmm_base::io_error_text(made->value())));
        struct stat st {};
        if (::stat(dir.c_str(), &st) == 0) (void)::chmod(dir.c_str(), 0700);
    }
    auto open_and_write = [path, line = header.encode() +
                                        "\n"]() -> tl::expected<rmm_base::UniqueFd, RmmError> {
        rmm_base::UniqueFd fd(
            ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
        if (!fd)
            return tl::unexpected(RmmError::pty_error("cast: open " + quoted(path) + ": " +
                                                      rmm_base::io_error_text(errno)));
        if (auto err = write_all(fd.get(), line))
            return tl::unexpected(
                RmmError::pty_error("cast: header write: " + write_error_text(*err)));
        return fd;
    };
    const std::size_t header_len = header.encode().size() + 1;
    auto open_op = rmm_base::rt::run_blocking_job(open_and_write);
    auto opened = co_await std::move(open_op);
    if (!opened)
        co_return Result(tl::unexpect, RmmError::pty_error("cast: open " + quoted(path) +
                                                           ": background task failed"));
    if (!*opened) co_return Result(tl::unexpect, opened->error());
    co_return CastRecorder(std::move(path), std::move(**opened), header_len, cap);
}

tl::expected<void, RmmError> CastRecorder::append(const types::CastEvent& event) {
    if (truncated_) return {};
    if (!file_) return tl::unexpected(RmmError::pty_error("cast: file closed"));
    std::string line;
    line.reserve(128);
    line = event.encode();
    line += '\n';
    if (bytes_written_ + line.size() > cap_) {
        types::CastEvent marker{event.time, types::CastKind::Output, std::string(kMarker)};
        std::string mline = marker.encode();
        mline += '\n';
        (void)write_all(file_.get(), mline);
        bytes_written_ += mline.size();
        truncated_ = true;
        return {};
    }
    if (auto err = write_all(file_.get(), line))
        return tl::unexpected(RmmError::pty_error("cast: write: " + write_error_text(*err)));
    bytes_written_ += line.size();
    return {};
}

}  // namespace rmm_pty::cast
