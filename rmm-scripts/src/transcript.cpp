#include "rmm_scripts/transcript.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include <rmm_base/io_error.hpp>
#include <rmm_base/json.hpp>
#include <rmm_base/rt/blocking_job.hpp>
#include <rmm_base/text.hpp>
#include <rmm_base/time.hpp>

namespace rmm_scripts::transcript {

namespace {
std::string now_ts(const rmm_agent_api::TimeSource& time) {
    return rmm_base::time::format_rfc3339(
        std::chrono::time_point_cast<std::chrono::nanoseconds>(time.now()), 3,
        rmm_base::time::UtcSuffix::Z);
}
}  // namespace

std::string_view label(Stream s) noexcept {
    return s == Stream::Stdout ? "stdout" : "stderr";
}

std::string Line::serialise() const {
    rmm_base::json::OrderedJson j = rmm_base::json::OrderedJson::object();
    j["ts"] = ts;
    j["stream"] = stream;
    j["data"] = data;
    std::string out;
    out.reserve(128);
    out = rmm_base::json::dump(j);
    out.push_back('\n');
    return out;
}

tl::expected<Transcript, RmmError> Transcript::create(const std::filesystem::path& path,
                                                      const rmm_agent_api::TimeSource* time) {
    const auto dir = path.parent_path();
    std::error_code ec;
    if (!dir.empty()) {
        std::filesystem::create_directories(dir, ec);
        if (ec)
            return tl::unexpected(RmmError::script_error(
                "transcript: mkdir " + dir.string() + ": " + rmm_base::io_error_text(ec.value())));
        struct stat st {};
        if (::stat(dir.c_str(), &st) != 0)
            return tl::unexpected(
                RmmError::script_error("transcript: stat: " + rmm_base::io_error_text(errno)));
        (void)::chmod(dir.c_str(), 0700);
    }
    const int fd =
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return tl::unexpected(RmmError::script_error("transcript: open " + path.string() + ": " +
                                                     rmm_base::io_error_text(errno)));
    (void)::fchmod(fd, 0600);
    return Transcript(fd, time);
}

Transcript::Transcript(Transcript&& o) noexcept
    : fd_(o.fd_), time_(o.time_), written_(o.written_), truncated_(o.truncated_) {
    o.fd_ = -1;
}

Transcript& Transcript::operator=(Transcript&& o) noexcept {
    if (this != &o) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = o.fd_;
        time_ = o.time_;
        written_ = o.written_;
        truncated_ = o.truncated_;
        o.fd_ = -1;
    }
    return *this;
}

Transcript::~Transcript() {
    if (fd_ >= 0) ::close(fd_);
}

tl::expected<void, RmmError> Transcript::write_all(std::string_view data) {
    if (fd_ < 0) return tl::unexpected(RmmError::script_error("transcript: write: closed"));
    while (!data.empty()) {
        const ssize_t n = ::write(fd_, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return tl::unexpected(
                RmmError::script_error("transcript: write: " + rmm_base::io_error_text(errno)));
        }
        if (n == 0) return tl::unexpected(RmmError::script_error("transcript: write: write zero"));
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

tl::expected<void, RmmError> Transcript::append(Stream stream, std::string_view bytes) {
    if (truncated_) return {};
    const std::string line =
        Line{now_ts(*time_), std::string(label(stream)), rmm_base::text::to_utf8_lossy(bytes)}
            .serialise();
    if (written_ + line.size() <= kSizeCap) {
        auto w = write_all(line);
        if (!w) return w;
        written_ += line.size();
        return {};
    }
    const std::string notice =
        Line{now_ts(*time_), "warn",
             "transcript truncated: size cap " + std::to_string(kSizeCap) + " bytes exceeded"}
            .serialise();
    (void)write_all(notice);
    written_ += notice.size();
    truncated_ = true;
    return {};
}

boost::asio::awaitable<tl::expected<void, RmmError>> Transcript::close() {
    using R = tl::expected<void, RmmError>;
    const int fd = fd_;
    fd_ = -1;
    if (fd < 0) co_return R{};
    // Writes go straight to the file, so there is nothing buffered to flush here.
    auto sync = [fd]() -> R {
        R r{};
        if (::fsync(fd) != 0)
            r = tl::unexpected(
                RmmError::script_error("transcript: fsync: " + rmm_base::io_error_text(errno)));
        ::close(fd);
        return r;
    };
    auto op = rmm_base::rt::run_blocking_job(std::move(sync));
    auto done = co_await std::move(op);
    if (!done)
        co_return R(tl::unexpected(RmmError::script_error("transcript: fsync: " + done.error())));
    co_return std::move(*done);
}

}  // namespace rmm_scripts::transcript
