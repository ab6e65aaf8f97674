// The file-integrity baseline: content digests and the baseline file.
//
// The file is one compact JSON object, path to digest (64 lower-case hex characters), paths
// with invalid UTF-8 written with U+FFFD. It is replaced through "<name>.tmp" in the same
// directory (created exclusively, mode 0600, never through a link) and a rename.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>
#include <unordered_map>

#include <tl/expected.hpp>

namespace rmm_fim::baseline {

// Path (as formed from its root and the names met) to digest.
using BaselineMap = std::unordered_map<std::string, std::string>;

// SHA-256 of a regular file's content. The file is opened without following a link at its
// last component and without blocking; anything but a regular file (a link, directory,
// FIFO, device, socket) is refused.
[[nodiscard]] tl::expected<std::string, std::error_code> compute_sha256(
    const std::filesystem::path& path);

// The digest of `compute_sha256` with the number of bytes it covers, both from the one open
// file (a file renamed or replaced meanwhile cannot give a size of another file, or none).
struct ContentDigest {
    std::string sha256;
    std::uint64_t size = 0;
};
[[nodiscard]] tl::expected<ContentDigest, std::error_code> digest_content(
    const std::filesystem::path& path);

// The map in the file; empty when it is missing, unreadable or not an object of strings.
BaselineMap load_baseline(const std::filesystem::path& path);

[[nodiscard]] tl::expected<std::string, std::string> serialize_baseline(const BaselineMap& map);

// Creates the parent directories, writes the temporary file, renames it over `path`.
[[nodiscard]] tl::expected<void, std::error_code> write_baseline_json(
    const std::filesystem::path& path, const std::string& bytes);

// The temporary file of `path` (its extension "json" becomes "json.tmp").
std::filesystem::path temporary_of(const std::filesystem::path& path);

}  // namespace rmm_fim::baseline
