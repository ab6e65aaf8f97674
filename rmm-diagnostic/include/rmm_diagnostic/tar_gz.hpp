// A gzip-compressed tar stream of regular files written to a file descriptor: GNU-format
// headers whose owner, group, link name and type byte are zero bytes (a regular file owned
// by id 0 to every reader), names of at most 100 bytes, zlib for the compression.
//
//   TarGzWriter w(fd);            // fd stays the caller's
//   if (auto ok = w.open(6); !ok) ...
//   w.add_file("logs/agent.log", text, 0600, mtime);
//   w.finish();                   // two zero blocks, then the gzip trailer
//
// Errors are display texts (the system error's, or zlib's); after one the writer accepts
// nothing more.
#pragma once

#include <tl/expected.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace rmm_diagnostic::tar_gz {

class TarGzWriter {
  public:
    explicit TarGzWriter(int fd);
    ~TarGzWriter();
    TarGzWriter(const TarGzWriter&) = delete;
    TarGzWriter& operator=(const TarGzWriter&) = delete;

    // Starts the gzip stream (no file name or comment, modification time 0).
    tl::expected<void, std::string> open(int level);
    // A name longer than 100 bytes fails ("File name too long").
    tl::expected<void, std::string> add_file(std::string_view name, std::string_view data,
                                             std::uint32_t mode, std::int64_t mtime);
    // Ends the archive (two zero blocks, no padding to a record) and the gzip stream.
    tl::expected<void, std::string> finish();

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace rmm_diagnostic::tar_gz
