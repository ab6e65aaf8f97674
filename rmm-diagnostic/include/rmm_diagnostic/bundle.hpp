// The bundle file: a gzip-compressed GNU tar written under a locked ".partial" name and
// renamed when complete, its SHA-256, and the sweep of the output directory.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "rmm_diagnostic/error.hpp"
#include "rmm_diagnostic/types.hpp"

namespace rmm_diagnostic::bundle {

inline constexpr std::string_view kFilePrefix = "veltrane-agent-server-";
inline constexpr std::size_t kMaxIdChars = 64;

// Letters, digits and "-" kept, every other character one "_", at most 64 characters;
// "adhoc" when absent.
std::string sanitize_bundle_id(const std::optional<std::string>& id);
// "veltrane-agent-server-{%Y%m%dT%H%M%SZ}-{sanitised id}.tar.gz"
std::string bundle_file_name(std::chrono::system_clock::time_point now,
                             const std::optional<std::string>& id);

// A name already taken is never replaced: the bundle then takes "{stem}.2.tar.gz",
// "{stem}.3.tar.gz", ... Its size and checksum are those of the bytes written.
[[nodiscard]] tl::expected<types::BundleResult, error::DiagnosticError> build_archive(
    const std::vector<types::BundleEntry>& entries, const types::BundleSpec& spec);

[[nodiscard]] tl::expected<std::string, error::DiagnosticError> sha256_file(
    const std::filesystem::path& path);

// Deletes this agent's unlocked ".partial" files and all but the `keep` newest bundles;
// other files are left alone. Never fails.
void sweep_output_dir(const std::optional<std::string>& dir, std::size_t keep);

}  // namespace rmm_diagnostic::bundle
