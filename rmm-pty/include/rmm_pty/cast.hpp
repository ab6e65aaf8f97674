// A session's recording: a header line and one line per output, input or resize event,
// capped in size; finished (synced and closed) only when dropped.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

#include <boost/asio/awaitable.hpp>
#include <rmm_base/unique_fd.hpp>
#include <rmm_common/error.hpp>
#include <tl/expected.hpp>

#include "rmm_pty/types.hpp"

namespace rmm_pty::cast {

using rmm_common::error::RmmError;

// The most bytes one recording holds (one marker line may go above it).
inline constexpr std::uint64_t kMaxRecordingBytes = 52428800;

class CastRecorder {
  public:
    // Creates the directory (mode 0700) and the file (0600, truncated) and writes the header.
    [[nodiscard]] static boost::asio::awaitable<tl::expected<CastRecorder, RmmError>> create(
        std::filesystem::path path, types::CastHeader header,
        std::uint64_t cap = kMaxRecordingBytes);

    CastRecorder(CastRecorder&&) noexcept;
    CastRecorder& operator=(CastRecorder&&) noexcept;
    CastRecorder(const CastRecorder&) = delete;
    CastRecorder& operator=(const CastRecorder&) = delete;
    // Logs "cast.drop_without_close", syncs and closes the file.
    ~CastRecorder();

    // Writes one event line; past the cap one marker line, then nothing.
    [[nodiscard]] tl::expected<void, RmmError> append(const types::CastEvent& event);

    const std::filesystem::path& path() const noexcept { return path_; }
    std::uint64_t bytes_written() const noexcept { return bytes_written_; }
    bool truncated() const noexcept { return truncated_; }

  private:
    CastRecorder(std::filesystem::path path, rmm_base::UniqueFd fd, std::uint64_t bytes,
                 std::uint64_t cap);
    void finish() noexcept;

    std::filesystem::path path_;
    rmm_base::UniqueFd file_;
    std::uint64_t bytes_written_ = 0;
    std::uint64_t cap_ = kMaxRecordingBytes;
    bool truncated_ = false;
};

}  // namespace rmm_pty::cast
