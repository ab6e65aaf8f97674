// The NATS relay URL: what is acceptable, how a pushed URL is recognised and stored, and
// which URL the agent connects to at start-up.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace rmm_nats_transport::relay_url {

inline constexpr std::string_view kRelayUrlFile =
    "/etc/opt/veltrane/agent-server/nats-relay-url.txt";
inline constexpr std::string_view kRelayUrlEnv = "VELTRANE_NATS_URL";

// The candidate without surrounding white space when it is a wss:// URL, or a ws:// URL
// to a loopback host; otherwise the reason ("relay url: ...").
[[nodiscard]] tl::expected<std::string, std::string> validate_relay_url(std::string_view candidate);

// The stored URL (trimmed), or nothing when the file is missing, unreadable, not UTF-8 or
// blank.
std::optional<std::string> read_relay_url_file(const std::filesystem::path& path = kRelayUrlFile);

// Stores an already validated URL through a sibling temporary file and a rename.
[[nodiscard]] tl::expected<void, std::string> persist_relay_url(
    std::string_view url, const std::filesystem::path& path = kRelayUrlFile);

// A relay URL pushed by the control plane (`source` names the road, for the log): stored
// when it is acceptable and differs from the stored one; logged "nats.relay_url.persisted"
// or "nats.relay_url.persist_failed". An unacceptable URL is ignored.
void store_pushed_relay_url(std::string_view candidate, const std::filesystem::path& path,
                            std::string_view source);

// A configuration push: nothing when it is not a relay-URL update, the validated URL when
// it is one, or an error text.
[[nodiscard]] tl::expected<std::optional<std::string>, std::string> parse_relay_url_update(
    std::string_view json_text);

// The built-in default: "wss://{control-plane host}/nats".
std::string default_relay_url();

// The first acceptable of the environment value and the file value, else the default.
std::string resolve_nats_relay_url(const std::optional<std::string>& from_env,
                                   const std::optional<std::string>& from_file);

}  // namespace rmm_nats_transport::relay_url
