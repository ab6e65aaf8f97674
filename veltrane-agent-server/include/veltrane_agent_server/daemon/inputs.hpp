// The daemon's small start-up inputs: configuration directory, identity, capability list
// and the script execution policy document.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <rmm_base/sandbox/types.hpp>

#include "veltrane_agent_server/app_error.hpp"
#include "veltrane_agent_server/command_signing_mode.hpp"

namespace veltrane_agent_server::cli::daemon {

inline constexpr const char* kEtcDir = "/etc/opt/veltrane/agent-server";
inline constexpr const char* kIdentityPath = "/etc/opt/veltrane/agent-server/identity.json";
inline constexpr const char* kPolicyPath = "/etc/opt/veltrane/agent-server/policy.yaml";

// The directory of `--config`: the default directory (`fallback`) without one, the path
// itself when it is an existing directory, else its parent (empty for a bare file name); a
// path without parent gives the default directory.
std::filesystem::path config_dir_from(const std::optional<std::string>& config,
                                      const std::filesystem::path& fallback = kEtcDir);

// The part of the enrollment identity the daemon uses. Texts are trimmed and non-empty.
struct DaemonIdentity {
    std::string agent_id;
    std::optional<std::string> tenant_id;
    std::optional<command_signing_mode::SigningPublicKey> signing_public_key;
    // A signing_public_key was present but does not decode to 32 bytes: it is still pinned,
    // as a key that verifies nothing (a damaged key never turns enforcement off).
    bool signing_public_key_unusable = false;
    std::optional<std::string> signing_key_id;
};

// Reads `path` (the identity file); none when it is missing, not one JSON value, or has
// no usable "agent_id". Logs nothing.
std::optional<DaemonIdentity> load_identity(const std::filesystem::path& path = kIdentityPath);
// The identity from the text of identity.json; none when it is not usable.
std::optional<DaemonIdentity> parse_identity(std::string_view text);

// The 44 capability names announced to the control plane, in order.
std::vector<std::string> agent_capabilities();

// The built-in execution policy (YAML, top-level key `execution`).
const std::string& default_policy_yaml();

// The execution policy: policy.yaml read with the kit's policy reader, or the built-in
// default (with a warning event) when the file's status cannot be read.
struct PolicyDocument {
    std::string yaml;
    bool built_in = false;
    std::shared_ptr<const rmm_base::sandbox::types::Policy> policy;
};
[[nodiscard]] tl::expected<PolicyDocument, AppError> load_policy_for_scripts(
    const std::filesystem::path& path = kPolicyPath);
// Why a policy document does not have the shape of a policy; none when it does.
std::optional<std::string> policy_fault(std::string_view yaml);

}  // namespace veltrane_agent_server::cli::daemon
