// The file-integrity settings file (fim-paths.yaml) and the roots it names.
//
//   enabled: true        # only `true` switches monitoring on
//   paths: [/etc/ssh, "/opt/app/*"]
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <tl/expected.hpp>

namespace rmm_fim::config {

struct FimConfig {
    bool enabled = false;
    std::vector<std::string> paths;
};

// Strict: one document; a mapping; `enabled` a boolean or null; `paths` a sequence of
// strings (left empty after its colon: empty); other keys ignored; a repeated key refused.
[[nodiscard]] tl::expected<FimConfig, std::string> parse_config(const std::string& text);

// The settings at `path`: all defaults when the file is missing, unreadable, not a regular
// file or not UTF-8 (silently) or does not parse (after the warning "fim.config_parse_err").
FimConfig load_config(const std::filesystem::path& path);

// `paths` expanded (wildcards matched), then only those whose metadata can be read,
// following links; order and duplicates kept.
std::vector<std::filesystem::path> roots_of(const FimConfig& config);

}  // namespace rmm_fim::config
