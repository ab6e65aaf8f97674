// The daemon's settings: one object built once at start-up from the command line, the
// environment, config.yaml, the install layout and the build. Every environment variable
// and install path the daemon uses is read here; the wiring hands the values on.
//
// Environment rules (each as the daemon has always read it): an unset variable or one
// whose value is not valid UTF-8 counts as unset; whether an empty value counts as set is
// said per field below. Precedence where several sources exist: environment, then file,
// then built-in default.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <rmm_nats_transport/relay_url.hpp>

#include "veltrane_agent_server/config.hpp"
#include "veltrane_agent_server/daemon/inputs.hpp"

namespace veltrane_agent_server {

// The raw value of one environment variable; none when it is unset.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

// The process environment.
EnvLookup process_environment();

// Where the package puts things. The defaults are the production layout; tests point
// them into a temporary directory.
struct InstallPaths {
    std::filesystem::path etc_dir = cli::daemon::kEtcDir;
    std::filesystem::path config_file = config::kDefaultConfigPath;  // without --config
    std::filesystem::path identity_file = cli::daemon::kIdentityPath;
    std::filesystem::path policy_file = cli::daemon::kPolicyPath;
    std::filesystem::path relay_url_file{rmm_nats_transport::relay_url::kRelayUrlFile};
    std::filesystem::path patch_policy_file = "/etc/opt/veltrane/agent-server/patch-policy.json";
    std::filesystem::path state_dir = "/var/opt/veltrane/agent-server";
    std::filesystem::path nats_creds_file = "/var/opt/veltrane/agent-server/nats.creds";
    std::filesystem::path watchdog_dir = "/var/opt/veltrane/agent-server/watchdog";
    std::filesystem::path transcripts_dir = "/var/opt/veltrane/agent-server/transcripts";
    std::filesystem::path cgroup_root = "/sys/fs/cgroup";
    std::filesystem::path firewall_snapshot_dir = "/var/lib/veltrane-agent/firewall-snapshots";
    std::filesystem::path rollback_script = "/opt/veltrane/agent-server/bin/rollback.sh";
    // The file-integrity watcher's settings and baseline, and the ransomware guard's settings.
    std::filesystem::path fim_settings_file = "/etc/opt/veltrane/agent-server/fim-paths.yaml";
    std::filesystem::path fim_baseline_file = "/var/opt/veltrane/agent-server/fim-baseline.json";
    std::filesystem::path ransomware_settings_file =
        "/etc/opt/veltrane/agent-server/ransomware-paths.yaml";
};

// What the build fixed (build_info by default).
struct BuildDefaults {
    std::string version;
    std::string control_plane_host;
    std::string stun_host;  // empty: none configured
};
BuildDefaults build_defaults();

struct AgentSettings {
    // --- command line ---
    std::optional<std::string> config_arg;  // --config, unchanged
    std::filesystem::path config_dir;       // config_dir_from(--config)

    // --- config.yaml (--config, else InstallPaths::config_file) ---
    // The file's values, or the development defaults (queue in TMPDIR, else /tmp) with the
    // reason in `config_load.error`.
    config::ConfigLoad config_load;
    const config::AgentConfig& config() const noexcept { return config_load.config; }

    // --- files of the install ---
    InstallPaths paths;

    // --- build ---
    std::string version;

    // --- environment ---
    // VELTRANE_ALERTS_POLICY; empty counts as set.
    std::optional<std::string> alerts_policy;
    // VELTRANE_ALERTS_TEST_SAMPLE ("name=value"); empty counts as set.
    std::optional<std::string> alerts_test_sample;
    // VELTRANE_RELAY_URL, else "wss://{control-plane host}/api/v2/relay/agent"; empty is kept.
    std::string command_ws_url;
    // VELTRANE_WS_DEFLATE is "1" or "true" in any letter case.
    bool command_ws_deflate = false;
    // VELTRANE_BOOTSTRAP_TOKEN; empty counts as unset (the stored token is used). A secret.
    std::optional<std::string> bootstrap_token;
    // VELTRANE_REFRESH_URL; empty counts as set.
    std::optional<std::string> refresh_url;
    // The first acceptable of VELTRANE_NATS_URL and the relay-URL file, else
    // "wss://{control-plane host}/nats".
    std::string nats_url;
    // VELTRANE_NATS_URL as read at start (absent when unset or not UTF-8); the diagnostic
    // upload resolves it again with the relay-URL file for each command.
    std::optional<std::string> nats_url_env;
    // VELTRANE_TLS_DISABLE_PINNING is "1" or "true" in any letter case
    // (rmm_nats_transport::pinning::bypass_from_text): the NATS link's wss:// connections
    // skip the pin check; chain and host-name validation still apply.
    bool tls_pinning_bypass = false;
    // VELTRANE_NATS_CREDS_PATH, else InstallPaths::nats_creds_file; empty is kept.
    std::filesystem::path nats_creds_path;
    // VELTRANE_RELAY_URL_HTTP, else "https://{control-plane host}/api/v2"; empty is kept.
    std::string http_base;
    // VELTRANE_API_URL, else "https://{control-plane host}/api/v2"; empty is kept.
    std::string api_url;
    // VELTRANE_AGENT_ID (used without an identity); empty is kept.
    std::optional<std::string> env_agent_id;
    // VELTRANE_PATCH_SCAN_INTERVAL_S as text (the scheduler judges it when it starts).
    std::optional<std::string> patch_scan_interval;
    // VELTRANE_STUN_SERVER, else "{stun host}:3478" (empty when the build names none);
    // empty is kept.
    std::string stun_server;
    // VELTRANE_PUBLIC_IP_OFFNET_URL; empty counts as unset.
    std::optional<std::string> public_ip_offnet_url;
    // HOSTNAME of the agent's environment (the report's host name when /etc/hostname has none).
    std::optional<std::string> env_hostname;
    // PATH of the agent's environment as it is (each program search judges it), the one read
    // of it: the host facts' PATH; none when unset.
    std::optional<std::string> search_path;
};

struct SettingsSources {
    std::optional<std::string> config_arg;
    EnvLookup env = process_environment();
    InstallPaths paths;
    BuildDefaults build = build_defaults();
};

// Builds the settings. Reads files but logs nothing: the configuration file's outcome is
// reported later with config::report_config_load.
[[nodiscard]] AgentSettings load_settings(const SettingsSources& sources);

// The bearer token of the links: VELTRANE_BOOTSTRAP_TOKEN when given, else the stored
// one (`stored` is asked only then), else empty.
[[nodiscard]] std::string bearer_token_from(
    const std::optional<std::string>& env_token,
    const std::function<std::optional<std::string>()>& stored);

// The agent id of the script executor and the synthetic checks: the identity's when one
// loaded, else VELTRANE_AGENT_ID; empty, "unknown" or an id that is not a safe id
// (rmm_common::ids::is_safe_id, the identity's own check) is none.
[[nodiscard]] std::optional<std::string> effective_agent_id(
    const std::optional<cli::daemon::DaemonIdentity>& identity,
    const std::optional<std::string>& env_agent_id);

}  // namespace veltrane_agent_server
