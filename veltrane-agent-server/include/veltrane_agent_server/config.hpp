// `config.yaml`: the telemetry queue and flusher parameters, a log-level text and three
// heartbeat intervals. Read once by the daemon at start-up; reading never stops the daemon
// (`load_config` falls back to the development defaults).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace veltrane_agent_server::config {

// "/etc/opt/veltrane/agent-server/config.yaml"
inline constexpr std::string_view kDefaultConfigPath = "/etc/opt/veltrane/agent-server/config.yaml";

// The production location of the telemetry database.
std::filesystem::path default_cache_path();

struct TelemetryConfig {
    std::uint64_t flush_interval_seconds = 30;
    std::uint64_t cache_retention_days = 7;
    std::uint64_t batch_size = 100;
    std::uint64_t request_timeout_seconds = 15;
    std::filesystem::path cache_path = default_cache_path();

    bool operator==(const TelemetryConfig&) const = default;
};

struct HeartbeatConfig {
    std::uint64_t light_interval_seconds = 60;
    std::uint64_t full_interval_seconds = 300;
    std::uint64_t extended_interval_seconds = 3600;

    bool operator==(const HeartbeatConfig&) const = default;
};

// The failure of reading one file.
class ConfigError {
  public:
    enum class Kind { Io, Parse };

    static ConfigError io(std::string text) { return {Kind::Io, std::move(text)}; }
    static ConfigError parse(std::string text) { return {Kind::Parse, std::move(text)}; }

    Kind kind() const noexcept { return kind_; }
    // The carried text: "{path}: {system error}" for Io, the reader's message for Parse.
    const std::string& text() const noexcept { return text_; }
    // "config io: {}" / "config parse: {}".
    std::string to_string() const;

  private:
    ConfigError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
    Kind kind_;
    std::string text_;
};

struct AgentConfig {
    std::string log_level = "info";  // reported at start-up only; the filter is VELTRANE_LOG
    TelemetryConfig telemetry;
    HeartbeatConfig heartbeat;  // read and validated, used by nothing

    // Parses one YAML document (strict rules: exactly one document, a mapping at the top,
    // unknown keys skipped, duplicate keys and bad numbers rejected).
    [[nodiscard]] static tl::expected<AgentConfig, ConfigError> from_yaml(std::string_view text);
    // Reads the whole file as UTF-8 text, then `from_yaml`.
    [[nodiscard]] static tl::expected<AgentConfig, ConfigError> from_file(
        const std::filesystem::path& path);
    // Every default, except the telemetry database "veltrane-agent-server-dev.db" in the
    // temporary directory (TMPDIR, else /tmp).
    static AgentConfig dev_defaults();
    // The same with TMPDIR given (none or empty: /tmp).
    static AgentConfig dev_defaults(const std::optional<std::string>& tmpdir);

    bool operator==(const AgentConfig&) const = default;
};

// What reading the file gave: its configuration, or the development defaults and why.
struct ConfigLoad {
    std::filesystem::path path;
    AgentConfig config;
    std::optional<ConfigError> error;  // set: `config` holds the development defaults
};

// Reads `path` without logging; on any error the development defaults (with `tmpdir` as
// TMPDIR) and the error.
ConfigLoad read_config(const std::filesystem::path& path, const std::optional<std::string>& tmpdir);

// Logs the outcome of a read: "daemon.config_from_file", or "daemon.config_fallback_dev"
// with the error.
void report_config_load(const ConfigLoad& load);

// Reads `path` (or the default path) and never fails: on any error it logs
// "daemon.config_fallback_dev" and returns the development defaults.
AgentConfig load_config(const std::optional<std::string>& path);

}  // namespace veltrane_agent_server::config
