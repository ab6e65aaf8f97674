// The transcript of one script run: one JSON line per output chunk, capped at 10 MiB.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <rmm_agent_api/time_source.hpp>
#include <rmm_common/error.hpp>
#include <tl/expected.hpp>

namespace rmm_scripts::transcript {

using rmm_common::error::RmmError;

enum class Stream : std::uint8_t { Stdout, Stderr };
// "stdout" / "stderr".
std::string_view label(Stream s) noexcept;

inline constexpr std::uint64_t kSizeCap = 10485760;

// One record of the file.
struct Line {
    std::string ts;      // UTC, RFC 3339, milliseconds, "Z"
    std::string stream;  // "stdout", "stderr" or "warn"
    std::string data;    // lossy UTF-8
    // The compact JSON object with the keys ts, stream, data, and a line feed.
    std::string serialise() const;
};

class Transcript {
  public:
    // Creates the directory (mode 0700) and the file (mode 0600, truncated). Lines are stamped
    // with `time`'s wall clock.
    [[nodiscard]] static tl::expected<Transcript, RmmError> create(
        const std::filesystem::path& path,
        const rmm_agent_api::TimeSource* time = &rmm_agent_api::system_time());
    Transcript(Transcript&& o) noexcept;
    Transcript& operator=(Transcript&& o) noexcept;
    Transcript(const Transcript&) = delete;
    Transcript& operator=(const Transcript&) = delete;
    ~Transcript();

    // Records one chunk (or, past the cap, one notice and then nothing).
    [[nodiscard]] tl::expected<void, RmmError> append(Stream stream, std::string_view bytes);
    // Flushes and forces the file to disk (on the blocking pool), then releases it.
    boost::asio::awaitable<tl::expected<void, RmmError>> close();

    std::uint64_t bytes_written() const noexcept { return written_; }
    bool truncated() const noexcept { return truncated_; }

  private:
    Transcript(int fd, const rmm_agent_api::TimeSource* time) : fd_(fd), time_(time) {}
    [[nodiscard]] tl::expected<void, RmmError> write_all(std::string_view data);
    int fd_ = -1;
    const rmm_agent_api::TimeSource* time_;
    std::uint64_t written_ = 0;
    bool truncated_ = false;
};

}  // namespace rmm_scripts::transcript
