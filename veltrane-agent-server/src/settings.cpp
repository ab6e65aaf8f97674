#include "veltrane_agent_server/settings.hpp"

#include <cstdlib>

#include <rmm_base/text.hpp>
#include <rmm_common/ids.hpp>
#include <rmm_nats_transport/pinning.hpp>
#include <rmm_nats_transport/relay_url.hpp>

#include "veltrane_agent_server/build_info.hpp"

namespace veltrane_agent_server {
namespace {

// A variable as the daemon reads it: unset or not valid UTF-8 counts as unset.
std::optional<std::string> text_var(const EnvLookup& env, std::string_view name) {
    auto v = env(name);
    if (!v || !rmm_base::text::is_utf8(*v)) return std::nullopt;
    return v;
}

// The same, where an empty value also counts as unset.
std::optional<std::string> non_empty_var(const EnvLookup& env, std::string_view name) {
    auto v = text_var(env, name);
    if (v && v->empty()) return std::nullopt;
    return v;
}

}  // namespace

EnvLookup process_environment() {
    return [](std::string_view name) -> std::optional<std::string> {
        const char* v = std::getenv(std::string(name).c_str());
        if (v == nullptr) return std::nullopt;
        return std::string(v);
    };
}

BuildDefaults build_defaults() {
    return BuildDefaults{build_info::kVersion, build_info::kControlPlaneHost,
                         build_info::kStunHost};
}

AgentSettings load_settings(const SettingsSources& src) {
    const EnvLookup& env = src.env;
    const std::string& host = src.build.control_plane_host;
    const std::string http_default = "https://" + host + "/api/v2";

    AgentSettings s;
    s.config_arg = src.config_arg;
    s.config_dir = cli::daemon::config_dir_from(src.config_arg, src.paths.etc_dir);
    const std::filesystem::path config_file =
        src.config_arg ? std::filesystem::path(*src.config_arg) : src.paths.config_file;
    // TMPDIR (for the development defaults) is taken as it is, empty meaning unset.
    s.config_load = config::read_config(config_file, env("TMPDIR"));

    s.paths = src.paths;
    s.version = src.build.version;

    s.alerts_policy = text_var(env, "VELTRANE_ALERTS_POLICY");
    s.alerts_test_sample = text_var(env, "VELTRANE_ALERTS_TEST_SAMPLE");
    s.command_ws_url =
        text_var(env, "VELTRANE_RELAY_URL").value_or("wss://" + host + "/api/v2/relay/agent");
    if (auto v = text_var(env, "VELTRANE_WS_DEFLATE")) {
        s.command_ws_deflate = *v == "1" || rmm_base::text::iequals_ascii(*v, "true");
    }
    s.bootstrap_token = non_empty_var(env, "VELTRANE_BOOTSTRAP_TOKEN");
    s.refresh_url = text_var(env, "VELTRANE_REFRESH_URL");
    s.nats_url_env = text_var(env, "VELTRANE_NATS_URL");
    s.nats_url = rmm_nats_transport::relay_url::resolve_nats_relay_url(
        s.nats_url_env,
        rmm_nats_transport::relay_url::read_relay_url_file(src.paths.relay_url_file));
    const auto pinning_switch = text_var(env, rmm_nats_transport::pinning::kDisablePinningEnv);
    s.tls_pinning_bypass = rmm_nats_transport::pinning::bypass_from_text(
        pinning_switch ? std::optional<std::string_view>(*pinning_switch) : std::nullopt);
    if (auto v = text_var(env, "VELTRANE_NATS_CREDS_PATH")) {
        s.nats_creds_path = *v;
    } else {
        s.nats_creds_path = src.paths.nats_creds_file;
    }
    s.http_base = text_var(env, "VELTRANE_RELAY_URL_HTTP").value_or(http_default);
    s.api_url = text_var(env, "VELTRANE_API_URL").value_or(http_default);
    s.env_agent_id = text_var(env, "VELTRANE_AGENT_ID");
    s.patch_scan_interval = text_var(env, "VELTRANE_PATCH_SCAN_INTERVAL_S");
    const std::string stun_default =
        src.build.stun_host.empty() ? std::string() : src.build.stun_host + ":3478";
    s.stun_server = text_var(env, "VELTRANE_STUN_SERVER").value_or(stun_default);
    s.public_ip_offnet_url = non_empty_var(env, "VELTRANE_PUBLIC_IP_OFFNET_URL");
    s.env_hostname = text_var(env, "HOSTNAME");
    s.search_path = env("PATH");
    return s;
}

std::string bearer_token_from(const std::optional<std::string>& env_token,
                              const std::function<std::optional<std::string>()>& stored) {
    if (env_token && !env_token->empty()) return *env_token;
    if (stored) {
        if (auto token = stored()) return std::move(*token);
    }
    return std::string();
}

std::optional<std::string> effective_agent_id(
    const std::optional<cli::daemon::DaemonIdentity>& identity,
    const std::optional<std::string>& env_agent_id) {
    std::optional<std::string> id =
        identity ? std::optional<std::string>(identity->agent_id) : env_agent_id;
    if (!id || id->empty() || *id == "unknown") return std::nullopt;
    // It goes into URL paths and the scripts' environment: held to the identity's own check.
    if (!rmm_common::ids::is_safe_id(*id)) return std::nullopt;
    return id;
}

}  // namespace veltrane_agent_server
