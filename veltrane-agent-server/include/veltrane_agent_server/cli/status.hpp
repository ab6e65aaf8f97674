// `veltrane-agent-server status`: a quick look at the local installation.
#pragma once

#include <iosfwd>
#include <optional>
#include <string>

namespace veltrane_agent_server::cli::status {

// "/etc/opt/veltrane/agent-server/identity.json"
inline constexpr const char* kIdentityPath = "/etc/opt/veltrane/agent-server/identity.json";

// Prints the version line and whether the configuration file (`--config` or the default
// path) and the identity file are present. Opens neither file; never fails.
void run(const std::optional<std::string>& config, std::ostream& out);

// Same, with the identity file looked up at `identity_path` (for tests).
void run(const std::optional<std::string>& config, const std::string& identity_path,
         std::ostream& out);

}  // namespace veltrane_agent_server::cli::status
