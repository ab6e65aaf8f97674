#include "rmm_ransomware_guard/config.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include <rmm_base/fs.hpp>
#include <rmm_base/glob.hpp>
#include <rmm_base/log.hpp>
#include <rmm_base/text.hpp>
#include <rmm_base/yaml.hpp>

namespace rmm_ransomware_guard::config {
namespace {

namespace fs = std::filesystem;
namespace yaml = rmm_base::yaml;
constexpr std::string_view kTarget = "veltrane_agent_server::security";
constexpr std::size_t kMaxSettingsBytes = 1 << 20;

// The file's text; nothing when it cannot be read as a regular file of at most 1 MiB.
std::optional<std::string> read_settings(const fs::path& path) {
    auto text =
        rmm_base::fs::read_regular_file(path, kMaxSettingsBytes, rmm_base::fs::Links::Follow);
    if (!text) return std::nullopt;
    return std::move(*text);
}

tl::expected<std::vector<std::string>, std::string> sequence_or_empty(const YAML::Node& value,
                                                                      const std::string& text,
                                                                      std::string_view key) {
    if (yaml::is_empty_value(value, text)) return std::vector<std::string>{};
    return yaml::string_sequence(value, key);
}

}  // namespace

tl::expected<RansomwareConfig, std::string> parse_config(const std::string& text) {
    auto doc = yaml::single_document(text);
    if (!doc) return tl::make_unexpected(doc.error());
    RansomwareConfig cfg;
    if (doc->IsNull()) return cfg;  // a document that is present but empty
    if (!doc->IsMap()) {
        return tl::make_unexpected("invalid type: " + yaml::type_name(*doc) +
                                   ", expected struct RansomwareConfig");
    }
    for (auto it = doc->begin(); it != doc->end(); ++it) {
        const std::string key = it->first.IsScalar() ? it->first.Scalar() : std::string();
        const YAML::Node value = it->second;
        if (key == "enabled") {
            if (yaml::is_null(value)) continue;
            const auto b = yaml::strict_bool(value);
            if (!b) {
                return tl::make_unexpected("invalid type for `enabled`: " + yaml::type_name(value) +
                                           ", expected a boolean");
            }
            cfg.enabled = *b;
        } else if (key == "extension_threshold") {
            if (yaml::is_null(value)) continue;
            const auto n = yaml::strict_unsigned(value);
            if (!n) {
                return tl::make_unexpected(
                    "invalid value for `extension_threshold`: " + yaml::type_name(value) +
                    ", expected an unsigned integer");
            }
            cfg.extension_threshold = *n;
        } else if (key == "paths" || key == "whitelist_paths" || key == "whitelist_extensions") {
            auto seq = sequence_or_empty(value, text, key);
            if (!seq) return tl::make_unexpected(seq.error());
            if (key == "paths") {
                cfg.paths = std::move(*seq);
            } else if (key == "whitelist_paths") {
                cfg.whitelist_paths = std::move(*seq);
            } else {
                cfg.whitelist_extensions = std::move(*seq);
            }
        }
    }
    return cfg;
}

RansomwareConfig load_config(const fs::path& path) {
    const auto text = read_settings(path);
    if (!text || !rmm_base::text::is_utf8(*text)) return {};
    auto parsed = parse_config(*text);
    if (!parsed) {
        rmm_base::log::warn(
            kTarget, "falling back to defaults",
            {{"event", "ransomware_guard.config_parse_err"}, {"error", parsed.error()}});
        return {};
    }
    return std::move(*parsed);
}

std::vector<fs::path> roots_of(const RansomwareConfig& config) {
    const std::vector<std::string> patterns =
        config.paths.empty() ? std::vector<std::string>{"/srv"} : config.paths;
    std::vector<fs::path> roots;
    for (auto& p : rmm_base::glob::expand_glob_paths(patterns)) {
        struct stat st {};
        if (!p.empty() && ::stat(p.c_str(), &st) == 0) roots.push_back(std::move(p));
    }
    return roots;
}

watcher::WatcherConfig watcher_config_of(const RansomwareConfig& config) {
    auto out = watcher::WatcherConfig::defaults();
    if (config.extension_threshold)
        out.extension_threshold = static_cast<std::size_t>(*config.extension_threshold);
    for (const auto& p : config.whitelist_paths) out.whitelist_paths.emplace_back(p);
    for (const auto& e : config.whitelist_extensions) out.whitelist_extensions.push_back(e);
    return out;
}

}  // namespace rmm_ransomware_guard::config
