// The guard's settings file (ransomware-paths.yaml) and the roots it names.
//
//   enabled: true                 # only `false` switches the guard off
//   paths: [/srv, "/home/*"]      # empty or missing: /srv
//   extension_threshold: 5
//   whitelist_paths: [/srv/cache]
//   whitelist_extensions: [log]
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "rmm_ransomware_guard/watcher_config.hpp"

namespace rmm_ransomware_guard::config {

struct RansomwareConfig {
    bool enabled = true;
    std::vector<std::string> paths;
    std::optional<std::uint64_t> extension_threshold;
    std::vector<std::string> whitelist_paths;
    std::vector<std::string> whitelist_extensions;
};

// Strict: one document; a mapping (or an empty document: defaults); a repeated key refused;
// keys not known ignored.
[[nodiscard]] tl::expected<RansomwareConfig, std::string> parse_config(const std::string& text);

// The settings at `path`: all defaults when the file is missing, unreadable, not a regular
// file or not UTF-8 (silently) or does not parse (after the warning
// "ransomware_guard.config_parse_err", "falling back to defaults").
RansomwareConfig load_config(const std::filesystem::path& path);

// `paths` (or "/srv" when empty) expanded, then only those whose metadata can be read,
// following links; order and duplicates kept.
std::vector<std::filesystem::path> roots_of(const RansomwareConfig& config);

// The defaults amended by the file.
watcher::WatcherConfig watcher_config_of(const RansomwareConfig& config);

}  // namespace rmm_ransomware_guard::config
