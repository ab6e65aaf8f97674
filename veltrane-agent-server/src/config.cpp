#include "veltrane_agent_server/config.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <set>
#include <vector>

#include <yaml-cpp/yaml.h>

#include <rmm_base/fs.hpp>
#include <rmm_base/log.hpp>
#include <rmm_base/text.hpp>
#include <rmm_base/yaml_guard.hpp>
#include <rmm_common/error.hpp>

namespace veltrane_agent_server::config {
namespace {

// The largest config.yaml read.
constexpr std::size_t kMaxConfigBytes = 16 * 1024 * 1024;

constexpr std::string_view kTarget = "veltrane_agent_server::config";

// A parse failure carried up to `from_yaml`.
struct Fault {
    std::string message;
};

std::string position(const YAML::Mark& mark) {
    if (mark.is_null()) return {};
    return " at line " + std::to_string(mark.line + 1) + " column " +
           std::to_string(mark.column + 1);
}

std::string prefixed(std::string_view path, std::string text) {
    if (path.empty()) return text;
    return std::string(path) + ": " + text;
}

// Tells an explicit null (`~`, `null`, `!!null`) from an empty value (a lone `---`, a key
// without value) by looking at the source text where the node starts.
bool is_explicit_null(const YAML::Node& node, std::string_view source) {
    if (node.Tag() == "tag:yaml.org,2002:null") return true;
    const auto mark = node.Mark();
    if (mark.is_null() || mark.pos < 0 || static_cast<std::size_t>(mark.pos) >= source.size()) {
        return false;
    }
    const std::string_view rest = source.substr(static_cast<std::size_t>(mark.pos));
    auto word_at = [&](std::string_view word) {
        if (rest.substr(0, word.size()) != word) return false;
        if (rest.size() == word.size()) return true;
        const char next = rest[word.size()];
        return next == ' ' || next == '\t' || next == '\r' || next == '\n' || next == ',' ||
               next == ']' || next == '}' || next == '#';
    };
    return word_at("~") || word_at("null") || word_at("Null") || word_at("NULL");
}

// The node's shape in the reader's words, for "invalid type" messages.
std::string describe(const YAML::Node& node, std::string_view source) {
    switch (node.Type()) {
        case YAML::NodeType::Null:
        case YAML::NodeType::Undefined:
            return "unit value";
        case YAML::NodeType::Sequence:
            return "sequence";
        case YAML::NodeType::Map:
            return "map";
        case YAML::NodeType::Scalar:
            break;
    }
    const std::string& s = node.Scalar();
    if (node.Tag() == "!") return "string " + rmm_base::text::debug_quote(s);
    if (s == "true" || s == "True" || s == "TRUE" || s == "false" || s == "False" || s == "FALSE") {
        return "boolean `" + s + "`";
    }
    if (rmm_base::text::parse_int<std::int64_t>(s, {.allow_plus = true}))
        return "integer `" + s + "`";
    if (rmm_base::text::parse_double(s, {.allow_plus = true, .allow_inf_nan = false})) {
        return "floating point `" + s + "`";
    }
    return "string " + rmm_base::text::debug_quote(s);
}

// A non-negative YAML integer that fits 64 bits.
tl::expected<std::uint64_t, Fault> read_u64(const YAML::Node& node, std::string_view path,
                                            std::string_view source) {
    const bool plain_or_int = node.Tag() == "?" || node.Tag() == "tag:yaml.org,2002:int";
    if (node.IsScalar() && plain_or_int) {
        const std::string& s = node.Scalar();
        if (auto v = rmm_base::text::parse_int<std::uint64_t>(s, {.allow_plus = true})) return *v;
        if (rmm_base::text::parse_int<std::int64_t>(s, {.allow_plus = true}) ||
            (!s.empty() && s.find_first_not_of("+-0123456789") == std::string::npos &&
             s.find_first_of("0123456789") != std::string::npos)) {
            return tl::unexpected(Fault{prefixed(
                path, "invalid value: integer `" + s + "`, expected u64" + position(node.Mark()))});
        }
    }
    return tl::unexpected(Fault{prefixed(path, "invalid type: " + describe(node, source) +
                                                   ", expected u64" + position(node.Mark()))});
}

// Any scalar as its text; an empty value is the empty text, an explicit null its word.
tl::expected<std::string, Fault> read_text(const YAML::Node& node, std::string_view path,
                                           std::string_view source) {
    if (node.IsScalar()) return node.Scalar();
    if (node.IsNull()) {
        if (!is_explicit_null(node, source)) return std::string();
        const auto pos = static_cast<std::size_t>(std::max(node.Mark().pos, 0));
        const std::string_view rest = source.substr(std::min(pos, source.size()));
        for (std::string_view word : {"~", "null", "Null", "NULL"}) {
            if (rest.substr(0, word.size()) == word) return std::string(word);
        }
        return std::string();
    }
    return tl::unexpected(Fault{prefixed(path, "invalid type: " + describe(node, source) +
                                                   ", expected a string" + position(node.Mark()))});
}

// Walks one mapping: checks its shape, rejects duplicate keys and hands each known key to
// `on_key` (unknown keys are skipped with their values). An empty value is an empty mapping.
template <typename OnKey>
tl::expected<void, Fault> walk_mapping(const YAML::Node& node, std::string_view record,
                                       std::string_view path, std::string_view source,
                                       OnKey&& on_key) {
    if (node.IsNull() && !is_explicit_null(node, source)) return {};
    if (!node.IsMap()) {
        return tl::unexpected(
            Fault{prefixed(path, "invalid type: " + describe(node, source) + ", expected struct " +
                                     std::string(record) + position(node.Mark()))});
    }
    std::set<std::string> seen;
    for (const auto& pair : node) {
        const YAML::Node& key = pair.first;
        if (!key.IsScalar()) continue;  // not a field name of ours: skipped
        const std::string& name = key.Scalar();
        if (!seen.insert(name).second) {
            return tl::unexpected(
                Fault{prefixed(path, "duplicate field `" + name + "`" + position(key.Mark()))});
        }
        auto r = on_key(name, pair.second);
        if (!r) return r;
    }
    return {};
}

std::string child_path(std::string_view parent, std::string_view key) {
    return parent.empty() ? std::string(key) : std::string(parent) + "." + std::string(key);
}

tl::expected<void, Fault> read_telemetry(const YAML::Node& node, TelemetryConfig& out,
                                         std::string_view source) {
    return walk_mapping(
        node, "TelemetryConfig", "telemetry", source,
        [&](const std::string& key, const YAML::Node& value) -> tl::expected<void, Fault> {
            const std::string path = child_path("telemetry", key);
            std::uint64_t* number = nullptr;
            if (key == "flush_interval_seconds")
                number = &out.flush_interval_seconds;
            else if (key == "cache_retention_days")
                number = &out.cache_retention_days;
            else if (key == "batch_size")
                number = &out.batch_size;
            else if (key == "request_timeout_seconds")
                number = &out.request_timeout_seconds;
            if (number) {
                auto v = read_u64(value, path, source);
                if (!v) return tl::unexpected(v.error());
                *number = *v;
            } else if (key == "cache_path") {
                auto v = read_text(value, path, source);
                if (!v) return tl::unexpected(v.error());
                out.cache_path = std::move(*v);
            }
            return {};
        });
}

tl::expected<void, Fault> read_heartbeat(const YAML::Node& node, HeartbeatConfig& out,
                                         std::string_view source) {
    return walk_mapping(
        node, "HeartbeatConfig", "heartbeat", source,
        [&](const std::string& key, const YAML::Node& value) -> tl::expected<void, Fault> {
            std::uint64_t* number = nullptr;
            if (key == "light_interval_seconds")
                number = &out.light_interval_seconds;
            else if (key == "full_interval_seconds")
                number = &out.full_interval_seconds;
            else if (key == "extended_interval_seconds")
                number = &out.extended_interval_seconds;
            if (number) {
                auto v = read_u64(value, child_path("heartbeat", key), source);
                if (!v) return tl::unexpected(v.error());
                *number = *v;
            }
            return {};
        });
}

std::filesystem::path temp_dir(const std::optional<std::string>& tmpdir) {
    // An empty TMPDIR counts as unset: it would put the database in the working directory.
    if (tmpdir && !tmpdir->empty()) return *tmpdir;
    return "/tmp";
}

std::optional<std::string> tmpdir_from_env() {
    const char* tmp = std::getenv("TMPDIR");
    if (tmp == nullptr) return std::nullopt;
    return std::string(tmp);
}

}  // namespace

std::filesystem::path default_cache_path() {
    return "/var/opt/veltrane/agent-server/cache/telemetry.db";
}

std::string ConfigError::to_string() const {
    return (kind_ == Kind::Io ? "config io: " : "config parse: ") + text_;
}

tl::expected<AgentConfig, ConfigError> AgentConfig::from_yaml(std::string_view text) {
    if (auto bounded = rmm_base::yaml::check_bounded(text); !bounded)
        return tl::unexpected(ConfigError::parse(bounded.error()));
    std::vector<YAML::Node> docs;
    try {
        docs = YAML::LoadAll(std::string(text));
    } catch (const YAML::Exception& e) {
        return tl::unexpected(ConfigError::parse(e.msg + position(e.mark)));
    }
    if (docs.empty()) {
        return tl::unexpected(
            ConfigError::parse("EOF while parsing a value: the file holds no YAML document"));
    }
    if (docs.size() > 1) {
        return tl::unexpected(ConfigError::parse(
            "deserializing from YAML containing more than one document is not supported"));
    }

    // Fields are filled into a scratch value; a rejected file leaves no trace.
    AgentConfig cfg;
    try {
        auto r = walk_mapping(
            docs.front(), "AgentConfig", "", text,
            [&](const std::string& key, const YAML::Node& value) -> tl::expected<void, Fault> {
                if (key == "log_level") {
                    auto v = read_text(value, "log_level", text);
                    if (!v) return tl::unexpected(v.error());
                    cfg.log_level = std::move(*v);
                } else if (key == "telemetry") {
                    return read_telemetry(value, cfg.telemetry, text);
                } else if (key == "heartbeat") {
                    return read_heartbeat(value, cfg.heartbeat, text);
                }
                return {};
            });
        if (!r) return tl::unexpected(ConfigError::parse(r.error().message));
    } catch (const YAML::Exception& e) {
        return tl::unexpected(ConfigError::parse(e.msg + position(e.mark)));
    }
    return cfg;
}

tl::expected<AgentConfig, ConfigError> AgentConfig::from_file(const std::filesystem::path& path) {
    auto io_error = [&](const std::string& why) {
        return tl::unexpected(ConfigError::io(path.string() + ": " + why));
    };
    // A link is followed (the operator may point --config anywhere), but what it reaches must
    // be a regular file of at most 16 MiB: a FIFO or /dev/zero never holds up start-up.
    auto read = rmm_base::fs::read_regular_file(path, kMaxConfigBytes, rmm_base::fs::Links::Follow);
    if (!read) {
        if (read.error().code == rmm_base::fs::kNotRegularFile)
            return io_error("not a regular file");
        return io_error(rmm_common::error::IoError::from_errno(read.error().code).to_string());
    }
    std::string content = std::move(*read);
    if (!rmm_base::text::is_utf8(content)) return io_error("stream did not contain valid UTF-8");
    return from_yaml(content);
}

AgentConfig AgentConfig::dev_defaults() {
    return dev_defaults(tmpdir_from_env());
}

AgentConfig AgentConfig::dev_defaults(const std::optional<std::string>& tmpdir) {
    AgentConfig cfg;
    cfg.telemetry.cache_path = temp_dir(tmpdir) / "veltrane-agent-server-dev.db";
    return cfg;
}

ConfigLoad read_config(const std::filesystem::path& path,
                       const std::optional<std::string>& tmpdir) {
    auto cfg = AgentConfig::from_file(path);
    if (cfg) return ConfigLoad{path, std::move(*cfg), std::nullopt};
    return ConfigLoad{path, AgentConfig::dev_defaults(tmpdir), std::move(cfg.error())};
}

void report_config_load(const ConfigLoad& load) {
    if (!load.error) {
        rmm_base::log::info(kTarget, "",
                            {{"event", "daemon.config_from_file"}, {"path", load.path}});
        return;
    }
    rmm_base::log::warn(kTarget,
                        "falling back to dev defaults (this is fine on non-production hosts)",
                        {{"event", "daemon.config_fallback_dev"},
                         {"path", load.path},
                         {"error", load.error->to_string()}});
}

AgentConfig load_config(const std::optional<std::string>& path) {
    const std::filesystem::path file =
        path ? std::filesystem::path(*path) : std::filesystem::path(kDefaultConfigPath);
    ConfigLoad load = read_config(file, tmpdir_from_env());
    report_config_load(load);
    return std::move(load.config);
}

}  // namespace veltrane_agent_server::config
