// The pieces of `enroll`: device profile, identity record, registration and approval
// polling. `run(args)` in enroll.hpp uses the production settings of EnrollConfig; tests
// pass their own (temp directories, fixture root, short poll period).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include <rmm_agent_api/time_source.hpp>
#include <rmm_base/http.hpp>
#include <rmm_credentials/file_store.hpp>
#include <rmm_platform_linux/host_facts.hpp>

#include "veltrane_agent_server/app_error.hpp"
#include "veltrane_agent_server/build_info.hpp"
#include "veltrane_agent_server/cli/enroll.hpp"

namespace veltrane_agent_server::cli::enroll {

inline constexpr std::string_view kAgentVersion = build_info::kVersion;
inline constexpr std::string_view kUserAgent = build_info::kUserAgent;
inline constexpr std::string_view kAgentVariant = "linux-server";
inline constexpr std::string_view kCredentialName = "bootstrap_token";

// Where the device profile comes from. Files are read below `root`.
struct ProfileSources {
    std::filesystem::path root = "/";
    std::string hostname_program = "hostname";
    std::string uname_program = "uname";
    // PATH of the agent's environment, where the package managers are looked for; none:
    // unset.
    std::optional<std::string> search_path;
};

struct EnrollConfig {
    std::filesystem::path config_dir = "/etc/opt/veltrane/agent-server";
    std::filesystem::path identity_path = "/etc/opt/veltrane/agent-server/identity.json";
    std::chrono::milliseconds poll_interval{3000};
    unsigned max_attempts = 200;
    std::chrono::milliseconds http_timeout{30000};
    ProfileSources profile;
    rmm_credentials::file_store::StoreOptions store;
    // Progress lines; null means standard error.
    std::ostream* progress = nullptr;
    // The clock of the identity's enrolment time (its wall time).
    const rmm_agent_api::TimeSource* time = &rmm_agent_api::system_time();
};

// --- device profile and identity ----------------------------------------------------------

// The device profile is the host's device facts (the platform's record).
using rmm_platform_linux::host_facts::DeviceFacts;

// Never fails: every field has a fallback.
DeviceFacts gather_device_profile(const ProfileSources& sources = {});

// The profile as the registration sends it: hostname, os_type, os_version, kernel,
// cpu_model, cpu_cores, mem_total_mb, pkg_family ("apt", "dnf", "zypper"), hardware_uuid
// and agent_variant, in that order.
nlohmann::ordered_json device_profile_json(const DeviceFacts& facts);

// A hardware identifier worth sending (the host readers' rule).
using rmm_platform_linux::host_facts::hardware_id_acceptable;

struct Identity {
    std::string agent_id;
    std::optional<std::string> tenant_id;
    std::optional<std::string> client_id;
    std::optional<std::string> asset_id;
    std::string credential_id;
    std::string server;
    std::string enrolled_at;
    std::string agent_variant = std::string(kAgentVariant);
    std::optional<std::string> signing_public_key;
    std::optional<std::string> signing_key_id;

    // Pretty JSON, two-space indentation, fixed key order, no final newline.
    std::string to_json_text() const;
};

// RFC 3339 UTC with 0, 3, 6 or 9 fraction digits as needed and "+00:00".
std::string format_enrolled_at(std::chrono::system_clock::time_point tp);

// Writes the identity file (mode 0600 from creation) through "<name>.json.tmp", fsynced,
// then renamed.
[[nodiscard]] AppResult write_identity(const std::filesystem::path& path, const Identity& identity);

// --- registration and polling ----------------------------------------------------------------

struct StatusResponse {
    std::string status;
    std::optional<std::string> agent_id;
    std::optional<std::string> credential_id;
    std::optional<std::string> access_token;
    std::optional<std::string> access_token_expires_at;
    std::optional<std::string> client_id;
    std::optional<std::string> asset_id;
    std::optional<std::string> tenant_id;
    std::optional<std::string> signing_public_key;
    std::optional<std::string> signing_key_id;
};

// The JSON error text on failure.
[[nodiscard]] tl::expected<StatusResponse, std::string> parse_status_response(
    std::string_view body);

struct RegisterOutcome {
    enum class Kind { Submitted, AlreadyPending };
    Kind kind;
    std::string enrollment_id;
};

[[nodiscard]] tl::expected<RegisterOutcome, AppError> interpret_register_response(
    std::uint16_t status, std::string_view body);

// The value unchanged, or "APPROVED response missing {}" / "... field {} is empty/whitespace".
[[nodiscard]] tl::expected<std::string, AppError> require_nonblank(
    const std::optional<std::string>& value, std::string_view name);

// Reads the install token from an inherited descriptor (closed afterwards), trimmed and
// upper-cased.
[[nodiscard]] tl::expected<std::string, AppError> read_code_from_fd(std::int32_t fd);

// Checks a normalised install token; the error shows its length and the first bad position,
// never the token.
[[nodiscard]] AppResult check_install_token(std::string_view token);

// https://, or http:// to localhost, 127.0.0.1 or ::1 only.
[[nodiscard]] AppResult check_server_url(std::string_view server);

// The body whole when at most `limit` bytes, else cut on a character boundary and followed
// by "… ({} bytes)".
std::string body_excerpt(std::string_view body, std::size_t limit);

// The server text without trailing "/".
std::string_view trim_server(std::string_view server);

[[nodiscard]] tl::expected<rmm_base::http::Client, AppError> build_http_client(
    const EnrollConfig& config = {});

[[nodiscard]] AppResult poll_and_finalize(const rmm_base::http::Client& client,
                                          std::string_view server, std::string_view enrollment_id,
                                          const EnrollConfig& config);

[[nodiscard]] AppResult run(const EnrollArgs& args, const EnrollConfig& config);

}  // namespace veltrane_agent_server::cli::enroll
