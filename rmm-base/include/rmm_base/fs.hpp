// File helpers: atomic replacement through a temporary sibling, bounded whole-file reads.
#pragma once

#include <tl/expected.hpp>

#include <sys/types.h>

#include <cerrno>

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace rmm_base::fs {

struct FsError {
    int code = 0;           // errno value (EFBIG when a read cap is exceeded)
    std::string_view step;  // "open", "write", "fsync", "rename", "read", …

    // "<OS message> (os error N)".
    std::string message() const;
};

enum class TempName {
    Random,            // ".<name>.<random hex>.tmp"
    AppendTmp,         // "<name>.tmp"
    ReplaceExtension,  // "<name>" with its extension replaced by "tmp" ("state.json" ->
                       // "state.tmp")
};

struct AtomicWriteOptions {
    mode_t mode = 0600;  // the exact final mode (the umask does not apply)
    bool fsync_file = false;
    bool fsync_dir = false;
    TempName temp_name = TempName::Random;
    // A rename that fails leaves the written temporary file in place.
    bool keep_temp_after_failed_rename = false;
};

// Writes `data` to a new temporary sibling of `path` (O_CREAT|O_EXCL|O_NOFOLLOW, then
// fchmod to `mode`), optionally flushes it, renames it over `path` and optionally flushes
// the directory. A stale fixed-name temporary file is removed first. On failure the
// temporary file is removed (unless asked to keep it after a failed rename) and `path` is
// unchanged.
[[nodiscard]] tl::expected<void, FsError> write_atomic(const std::filesystem::path& path,
                                                       std::string_view data,
                                                       const AtomicWriteOptions& options = {});

// The temporary sibling name for `path` (for Random: a fresh random name).
std::filesystem::path temp_path_for(const std::filesystem::path& path, TempName naming);

// Reads the whole regular file; more than `max_bytes` bytes gives EFBIG.
[[nodiscard]] tl::expected<std::string, FsError> read_file(const std::filesystem::path& path,
                                                           std::size_t max_bytes);

enum class Links { Follow, Refuse };

// The errno-style code `read_regular_file` gives for a path that is not a regular file.
inline constexpr int kNotRegularFile = EINVAL;

// Reads a whole input file that must be a regular file: opened O_NONBLOCK (a FIFO in its
// place never blocks) and, with Links::Refuse, O_NOFOLLOW (a link gives ELOOP); the type is
// checked with fstat on the opened descriptor (a directory gives EISDIR, anything else
// kNotRegularFile); more
// than `max_bytes` bytes gives EFBIG.
[[nodiscard]] tl::expected<std::string, FsError> read_regular_file(
    const std::filesystem::path& path, std::size_t max_bytes, Links links);

// Whether `path` itself (a link not followed) is a directory.
bool is_dir_no_follow(const std::filesystem::path& path) noexcept;

// Appends `dir / name` for every entry of `dir` (entries that cannot be read are skipped);
// false when `dir` cannot be listed.
bool list_dir(const std::filesystem::path& dir, std::vector<std::filesystem::path>& out);

// The mode a plain create gives a new file: 0666 less the process's file-creation mask, read
// from /proc/self/status so the mask is never changed (umask(2) would change it for every
// thread while it is read); 0644 when it cannot be read.
mode_t plain_create_mode();

// Paths as a log field: each quoted (invalid UTF-8 as U+FFFD), comma-separated, in brackets.
std::string quoted_path_list(const std::vector<std::filesystem::path>& paths);

}  // namespace rmm_base::fs
