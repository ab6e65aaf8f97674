#include "rmm_fim/config.hpp"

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

namespace rmm_fim::config {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view kTarget = "veltrane_agent_server::security_fim";
constexpr std::size_t kMaxSettingsBytes = 1 << 20;

// The file's text; nothing when it cannot be read as a regular file of at most 1 MiB.
std::optional<std::string> read_settings(const fs::path& path) {
    auto text =
        rmm_base::fs::read_regular_file(path, kMaxSettingsBytes, rmm_base::fs::Links::Follow);
    if (!text) return std::nullopt;
    return std::move(*text);
}

}  // namespace

tl::expected<FimConfig, std::string> parse_config(const std::string& text) {
    auto doc = rmm_base::yaml::single_document(text);
    if (!doc) return tl::make_unexpected(doc.error());
    FimConfig cfg;
    if (doc->IsNull()) return cfg;  // a document that is present but empty
    if (!doc->IsMap()) {
        return tl::make_unexpected("invalid type: " + rmm_base::yaml::type_name(*doc) +
                                   ", expected struct FimConfig");
    }
    for (auto it = doc->begin(); it != doc->end(); ++it) {
        const std::string key = it->first.IsScalar() ? it->first.Scalar() : std::string();
        const YAML::Node value = it->second;
        if (key == "enabled") {
            if (rmm_base::yaml::is_null(value)) continue;
            const auto b = rmm_base::yaml::strict_bool(value);
            if (!b) {
                return tl::make_unexpected(
                    "invalid type for `enabled`: " + rmm_base::yaml::type_name(value) +
                    ", expected a boolean");
            }
            cfg.enabled = *b;
        } else if (key == "paths") {
            if (rmm_base::yaml::is_empty_value(value, text)) continue;
            auto seq = rmm_base::yaml::string_sequence(value, "paths");
            if (!seq) return tl::make_unexpected(seq.error());
            cfg.paths = std::move(*seq);
        }
    }
    return cfg;
}

FimConfig load_config(const fs::path& path) {
    const auto text = read_settings(path);
    if (!text || !rmm_base::text::is_utf8(*text)) return {};
    auto parsed = parse_config(*text);
    if (!parsed) {
        rmm_base::log::warn(kTarget, "",
                            {{"event", "fim.config_parse_err"}, {"error", parsed.error()}});
        return {};
    }
    return std::move(*parsed);
}

std::vector<fs::path> roots_of(const FimConfig& config) {
    std::vector<fs::path> roots;
    for (auto& p : rmm_base::glob::expand_glob_paths(config.paths)) {
        struct stat st {};
        if (!p.empty() && ::stat(p.c_str(), &st) == 0) roots.push_back(std::move(p));
    }
    return roots;
}

}  // namespace rmm_fim::config
