// The settings the agent reads from its own files and that hold no secret: in a bundle their
// values stay readable, and the keys of the mappings their paths pass through; every other value
// and key of these files is redacted (own_files.hpp). One
// table a file, each entry a key path with "." between the keys. The readers' tests check
// these tables against the readers themselves: a key a reader gains must be added here (or
// stays redacted), a key it loses must go.
#pragma once

#include <string_view>

namespace rmm_diagnostic::redaction {

// config.yaml, as the daemon's configuration reader takes it.
inline constexpr std::string_view kConfigReadableKeys[] = {
    "log_level",
    "telemetry.flush_interval_seconds",
    "telemetry.cache_retention_days",
    "telemetry.batch_size",
    "telemetry.request_timeout_seconds",
    "telemetry.cache_path",
    "heartbeat.light_interval_seconds",
    "heartbeat.full_interval_seconds",
    "heartbeat.extended_interval_seconds",
};

// policy.yaml, as the execution policy's reader takes it.
inline constexpr std::string_view kPolicyReadableKeys[] = {
    "execution.default_user",
    "execution.allow_root",
    "execution.allow_user_switch",
    "execution.cgroup_limits.memory_max_mb",
    "execution.cgroup_limits.cpu_max_pct",
    "execution.cgroup_limits.pids_max",
    "execution.cgroup_limits.time_max_seconds",
    "execution.shells.bash.enabled",
    "execution.shells.bash.path",
    "execution.shells.sh.enabled",
    "execution.shells.sh.path",
    "execution.shells.python3.enabled",
    "execution.shells.python3.path",
    "execution.shells.pwsh.enabled",
    "execution.shells.pwsh.path",
    "execution.env_clear",
    "execution.env_whitelist",
};

// Of those, the settings the policy reader reads as a list.
inline constexpr std::string_view kPolicyListKeys[] = {
    "execution.allow_user_switch",
    "execution.env_whitelist",
};

// identity.json, as the daemon's identity reader takes it.
inline constexpr std::string_view kIdentityReadableKeys[] = {
    "agent_id",
    "tenant_id",
    "signing_public_key",
    "signing_key_id",
};

}  // namespace rmm_diagnostic::redaction
