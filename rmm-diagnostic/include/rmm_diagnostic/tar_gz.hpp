// A gzip-compressed tar stream written to a file descriptor: GNU-format headers (a name
// longer than the header's 100 bytes travels in a "././@LongLink" member before its own
// header), regular files and directories, zlib for the compression.
//
//   TarGzWriter w(fd);            // fd stays the caller's
//   if (auto ok = w.open(6); !ok) ...
//   w.add_file("logs/agent.log", text, 0600, mtime);
//   w.add_directory("config", 0700, mtime);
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
    tl::expected<void, std::string> add_file(std::string_view name, std::string_view data,
                                             std::uint32_t mode, std::int64_t mtime);
    // The name is stored with a trailing "/".
    tl::expected<void, std::string> add_directory(std::string_view name, std::uint32_t mode,
                                                  std::int64_t mtime);
    // Ends the archive (two zero blocks, no padding to a record) and the gzip stream.
    tl::expected<void, std::string> finish();

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace rmm_diagnostic::tar_gz
